#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "recording_file.h"

namespace vyo::tool {

// Writes serialized frames to a file on a thread of its own, so a slow disk
// never holds up the library's frame thread; what waits is bounded.
class Recorder {
public:
    static constexpr std::size_t maxQueuedBytes = 256u << 20;

    Recorder(std::filesystem::path path, std::string name);
    ~Recorder();

    void push(std::vector<uint8_t> frame);

    // A frame that could not be serialized is missing from the file.
    void countDropped();

    // Writes what is queued, closes the file; false when a write failed.
    bool finish();

    std::string json();

private:
    void drain();

    std::filesystem::path path_;
    std::string name_;
    RecordingWriter file_;
    bool closed_ = false;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::vector<uint8_t>> queue_;
    std::size_t queuedBytes_ = 0;
    uint64_t written_ = 0, bytes_ = 0, dropped_ = 0;
    bool ending_ = false, failed_ = false;
    std::thread thread_;
};

} // namespace vyo::tool
