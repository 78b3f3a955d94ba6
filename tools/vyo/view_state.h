// What the viewer's frame sources (a camera, a recording, DDS) share with its
// API, and the one way a frame reaches the page and the recording.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "command_support.h"
#include "frame_stats.h"
#include "view_server.h"

namespace vyo::tool {

class Recorder;

// An error of an API request, answered with this HTTP status.
struct ApiError : std::runtime_error {
    ApiError(unsigned status, const std::string& message) : std::runtime_error(message), status(status) {}
    unsigned status;
};

// What the frame callback shares with the API: counters, the newest frame
// as sent to the page, and the recording in progress.
struct ViewState {
    ViewState(const VyoApi& a, const VyoApi& serializer, ViewServer& server)
        : api(a), serializer(serializer), server(server), stats(a.kind() == LibraryKind::net ? 16 : 32) {}
    const VyoApi& api;
    const VyoApi& serializer; // VyoNet's serialization, also for USB frames
    ViewServer& server;

    std::mutex mutex;
    FrameStats stats;
    std::deque<Clock::time_point> recent; // arrival times of the last seconds
    std::shared_ptr<const std::vector<uint8_t>> latest;
    std::shared_ptr<Recorder> recorder;
    std::string error;
    uint32_t sequence = 0;
};

// Sends one frame to the page and to the recording in progress.
void takeViewFrame(ViewState& s, const VYO_Frame& frame);

// Over the frames of the last two seconds, so a stream that stops shows 0.
double framesPerSecond(std::deque<Clock::time_point>& recent);

} // namespace vyo::tool
