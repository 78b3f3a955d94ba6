/*
 * Turns frames arriving on a library thread into state the command's thread can read, and gives
 * commands their shared stop flag, checks and texts. A frame goes from onFrame, which finds the
 * current LiveFrames through `live`, to takeFrame, which copies what is wanted and files it under
 * the state's mutex. Errors on that path are stored as text for the command's thread. Ctrl-C and
 * the end of standard input both just set `interrupted`, which waiting loops poll.
 */
#include "command_support.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include "frame_files.h"

namespace vyo::tool {

std::atomic<bool> interrupted{false};
std::atomic<LiveFrames*> live{nullptr};

namespace {

void onInterrupt() { interrupted.store(true); }

// Runs on a library thread with a lent frame: copy what is kept, never keep
// the frame itself, never throw.
void takeFrame(LiveFrames* l, VYO_Frame* frame);

} // namespace

void catchInterrupts() { vyo::os::onInterrupt(onInterrupt); }
void stopWhenStdinCloses() { vyo::os::onStdinClosed(onInterrupt); }

std::string count(std::size_t n, const char* noun) { return std::to_string(n) + " " + noun + (n == 1 ? "" : "s"); }

// Written as !(seconds > 0) so that NaN, which fails every comparison, is refused too; infinity
// would keep runFor from ever reaching its end.
void checkSeconds(double seconds) {
    if (!(seconds > 0) || !std::isfinite(seconds)) {
        char text[32];
        std::snprintf(text, sizeof text, "%g", seconds);
        throw ArgumentError(std::string("--seconds must be above 0 and finite, got ") + text);
    }
}

std::string describeFrame(const VYO_Frame& f) {
    std::string s = "counter " + std::to_string(f.frameCounter) + ", time " + std::to_string(f.timeStamp) + ", " +
                    count(f.channelCount, "channel") + ":";
    for (int i = 0; i < f.channelCount; ++i) {
        const VYO_Channel* c = f.channels[i];
        s += std::string(" ") + channelName(c->id) + " " + std::to_string(c->xRes) + "x" + std::to_string(c->yRes);
    }
    return s;
}

void VYO_CALL onFrame(VYO_Handle, VYO_Frame* frame) {
    LiveFrames* l = live.load();
    // `live` is null until LiveSession publishes its state and again once finish() has closed the
    // handle; such frames are dropped uncounted.
    if (l == nullptr || frame == nullptr) return;
    try {
        takeFrame(l, frame);
    } catch (const std::exception& e) { // nothing may unwind into the library's thread
        std::lock_guard lock(l->mutex);
        if (l->error.empty()) l->error = e.what();
    }
}

namespace {

void takeFrame(LiveFrames* l, VYO_Frame* frame) {
    std::vector<uint8_t> bytes;
    VYO_Frame* copy = nullptr;
    std::string error;
    // Serializing and cloning happen before the lock is taken, so the command's thread is not held
    // up by them.
    if (l->serializer != nullptr) {
        uint32_t len = 0;
        if (l->serializer->VYOgetSerializedLength(frame, &len) == VYO_StatusOk) {
            bytes.resize(len);
            if (l->serializer->VYOserializeFrame(frame, bytes.data(), &len) != VYO_StatusOk)
                error = "VYOserializeFrame failed";
            bytes.resize(len);
        } else {
            error = "VYOgetSerializedLength failed";
        }
    }
    // A failed clone leaves the previous `latest` in place, and the frame still counts in the
    // statistics.
    if (l->keepLatest && l->api.VYOcloneFrame(frame, &copy) != VYO_StatusOk) copy = nullptr;
    std::lock_guard lock(l->mutex);
    l->stats.add(frame->frameCounter);
    if (copy != nullptr) l->latest = OwnedFrame(&l->api, copy);
    if (!bytes.empty()) l->serialized.push_back(std::move(bytes));
    // The first error wins; later ones do not overwrite it.
    if (!error.empty() && l->error.empty()) l->error = error;
}

} // namespace

std::string noFramesError(Session& s) {
    if (s.api().kind() != LibraryKind::net) return "no frames arrived";
    return "no frames arrived: the camera sends them to its data target (`vyo info` shows it), which must match --data";
}

std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ToolError("cannot read " + path + ": " + std::strerror(errno));
    // An empty file gives an empty vector, not an error.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace vyo::tool
