// How long each frame of a recording stays on screen when it is played: by
// the frames' own camera time stamps where they increase, otherwise at a
// fixed rate.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

namespace vyo::tool {

struct PlaybackPacing {
    // periods[i]: from frame i to frame i + 1 (the last is the fixed period).
    std::vector<std::chrono::microseconds> periods;
    std::size_t stampedSteps = 0; // the steps the time stamps gave
};

inline constexpr std::chrono::microseconds fixedPlaybackPeriod{100000}; // 10 frames/s
// A longer step between two stamps is a pause in the recording or a
// reset clock, not the camera's frame period.
inline constexpr std::chrono::microseconds longestStampedStep{5000000};

// The cameras stamp in milliseconds (Ethernet) or microseconds (USB): the
// recording's typical step tells which, as no camera runs below 1 frame/s
// in milliseconds or above 1000 frames/s in microseconds.
PlaybackPacing playbackPacing(std::span<const uint32_t> timeStamps,
                              std::chrono::microseconds fixed = fixedPlaybackPeriod);

} // namespace vyo::tool
