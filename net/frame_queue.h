// The bounded queue between the data thread and VYOgetFrame.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "vyo/vyo.h"

namespace vyo::net {

struct NetInstance;

class FrameQueue {
public:
    FrameQueue() = default;
    ~FrameQueue();
    FrameQueue(const FrameQueue&) = delete;
    FrameQueue& operator=(const FrameQueue&) = delete;

    // Length 0 with mode 0 means no queue. Throws std::bad_alloc.
    void configure(uint16_t length, VYO_QueueMode mode);
    bool enabled() const { return mode_ != VYO_QueueModeOff && length_ != 0; }
    VYO_QueueMode mode() const { return mode_; }
    uint16_t length() const { return length_; }

    // Takes ownership of frame: queued, or released by the mode's rule.
    // True when a full queue released a frame (the oldest or this one); a
    // frame released because there is no queue does not count.
    bool put(VYO_Frame* frame);

    // The oldest frame, waiting up to timeoutMs (0: no limit) until a frame
    // comes or stop becomes true. nullptr when none came.
    VYO_Frame* take(uint32_t timeoutMs, const std::atomic<bool>& stop);

    // Wakes every waiting take() so it can see its stop flag.
    void interruptWaits();

    // Releases every queued frame.
    void clear();
    uint16_t count();
    // Frames put() has handled so far, queued or released.
    uint64_t offered();
    // Callers inside take() right now.
    uint32_t waiting();

private:
    VYO_Frame* takeOldestLocked();

    uint16_t length_ = 0;
    VYO_QueueMode mode_ = VYO_QueueModeOff;
    std::unique_ptr<VYO_Frame*[]> slots_;
    uint16_t newest_ = 0;
    uint16_t count_ = 0;
    uint64_t offered_ = 0;
    uint32_t waiting_ = 0;
    std::mutex mutex_;
    std::condition_variable arrived_;
};

// Offers a new frame (owned by the caller until now) to the callbacks, then
// to the queue, which owns or releases it.
void deliverFrame(NetInstance& instance, VYO_Frame* frame);

} // namespace vyo::net
