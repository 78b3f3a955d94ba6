/*
 * Carries each frame from its source to the recorder and the page, and works out the frame rate.
 * takeViewFrame() holds the state's mutex only to read or update shared fields, not while it
 * encodes, serializes or publishes.
 */
#include "view_state.h"

#include "view_frames.h"
#include "view_recorder.h"

namespace vyo::tool {

void takeViewFrame(ViewState& s, const VYO_Frame& frame) {
    std::shared_ptr<Recorder> recorder;
    uint32_t sequence = 0;
    {
        std::lock_guard lock(s.mutex);
        // This copy keeps the recorder alive even if the API lets go of it meanwhile.
        recorder = s.recorder;
        sequence = ++s.sequence;
    }
    const uint16_t flags = s.api.kind() == LibraryKind::net ? 1 : 0;
    auto message = std::make_shared<const std::vector<uint8_t>>(encodeFrameMessage(frame, sequence, flags));
    if (recorder) {
        uint32_t len = 0;
        std::vector<uint8_t> bytes;
        bool serialized = s.serializer.VYOgetSerializedLength(&frame, &len) == VYO_StatusOk;
        if (serialized) {
            bytes.resize(len);
            serialized = s.serializer.VYOserializeFrame(&frame, bytes.data(), &len) == VYO_StatusOk;
            // The second call may change len, so the buffer is fitted to the final length.
            bytes.resize(len);
        }
        if (serialized) recorder->push(std::move(bytes));
        else recorder->countDropped();
    }
    const auto now = Clock::now();
    {
        std::lock_guard lock(s.mutex);
        s.stats.add(frame.frameCounter);
        s.recent.push_back(now);
        while (!s.recent.empty() && now - s.recent.front() > std::chrono::seconds(2)) s.recent.pop_front();
        s.latest = message;
    }
    s.server.publish(std::move(message));
}

double framesPerSecond(std::deque<Clock::time_point>& recent) {
    const auto now = Clock::now();
    while (!recent.empty() && now - recent.front() > std::chrono::seconds(2)) recent.pop_front();
    if (recent.size() < 2) return 0;
    const double span = std::chrono::duration<double>(recent.back() - recent.front()).count();
    // Counts intervals, not frames: 61 arrivals spread over 2 s give 60 / 2 = 30.
    return span > 0 ? static_cast<double>(recent.size() - 1) / span : 0;
}

} // namespace vyo::tool
