// vyo view --dds: frames of a camera published on DDS (vyo publish, here or
// on another host), put together from its topics as the frames a library
// hands out, for the viewer. Built where the DDS library is.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "vyo/vyo.h"

namespace vyo::tool {

class DdsFrameSource {
public:
    // Calls `take` on its own thread for every frame put together, in stamp
    // order; the frame is lent for the call. Throws std::runtime_error when
    // DDS cannot start.
    DdsFrameSource(const std::string& rosNamespace, int domainId, std::function<void(const VYO_Frame&)> take);
    ~DdsFrameSource(); // stops the thread
    DdsFrameSource(const DdsFrameSource&) = delete;
    DdsFrameSource& operator=(const DdsFrameSource&) = delete;
    std::string description() const { return description_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string description_;
};

} // namespace vyo::tool
