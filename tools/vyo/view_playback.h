// vyo view --play: a recording read as `vyo play` reads it, and its frames
// shown one after another as the page asks.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "playback_pacing.h"
#include "view_json.h"
#include "view_state.h"

namespace vyo::tool {

// --play: the playable frames of a recording, found as `vyo play` finds them
// (a damaged frame is named on stderr and left out).
struct PlayFrame {
    std::size_t index = 0;  // its number in the file, from 0
    std::size_t offset = 0; // where its serialized bytes start
    std::size_t length = 0;
    uint32_t timeStamp = 0; // the camera's
};

struct LoadedRecording {
    std::vector<uint8_t> bytes;
    std::vector<PlayFrame> frames;
    std::size_t skipped = 0;
    PlaybackPacing pacing;
};

// Reads a recording; throws ToolError when no frame of it can be played.
LoadedRecording loadRecording(const std::string& file, const VyoApi& net);

// The mean rate a recording plays at.
double framesPerSecond(const PlaybackPacing& p);

// Shows the frames of a recording one after another, paced as the recording's
// pacing says, on a thread of its own; the page pauses, steps and seeks
// through control().
class Playback {
public:
    Playback(LoadedRecording recording, const VyoApi& net, ViewState& state);
    ~Playback();
    Playback(const Playback&) = delete;
    Playback& operator=(const Playback&) = delete;

    std::size_t frames() const;
    std::size_t skipped() const;

    std::string json();

    // {"action": "play" | "pause" | "step" (with "by", default 1: pauses) | "seek" (with "frame", from 0)}.
    std::string control(const JsonValue& v);

private:
    std::string jsonLocked() const;

    void moveTo(std::size_t position);

    void run();

    void show(std::size_t position);

    const LoadedRecording rec_;
    const VyoApi& net_;
    ViewState& state_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::size_t position_ = 0;
    uint64_t wanted_ = 1, shown_ = 0; // frame 0 is shown first
    bool playing_ = false, ending_ = false;
    std::size_t shownPosition_ = std::numeric_limits<std::size_t>::max() - 1; // the play thread's own
    std::thread thread_;
};

} // namespace vyo::tool
