// What several vyo commands share: frames the tool owns, Ctrl-C, the frame
// callback's state and the session feeding it, the status line, waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "frame_stats.h"
#include "support/os_process.h"

namespace vyo::tool {

using Clock = std::chrono::steady_clock;

// A frame the tool owns, released through the library that made it.
class OwnedFrame {
public:
    OwnedFrame() = default;
    OwnedFrame(const VyoApi* api, VYO_Frame* frame) : api_(api), frame_(frame) {}
    OwnedFrame(OwnedFrame&& o) noexcept : api_(o.api_), frame_(o.frame_) { o.frame_ = nullptr; }
    OwnedFrame& operator=(OwnedFrame&& o) noexcept {
        if (this != &o) {
            reset();
            api_ = o.api_;
            frame_ = o.frame_;
            o.frame_ = nullptr;
        }
        return *this;
    }
    ~OwnedFrame() { reset(); }
    void reset() {
        if (frame_ != nullptr) api_->VYOfreeFrame(&frame_);
        frame_ = nullptr;
    }
    VYO_Frame* get() const { return frame_; }
    explicit operator bool() const { return frame_ != nullptr; }

private:
    const VyoApi* api_ = nullptr;
    VYO_Frame* frame_ = nullptr;
};

// Set while a command waits: Ctrl-C ends a stream or recording early and
// still writes what it has.
extern std::atomic<bool> interrupted;
void catchInterrupts();
// Sets `interrupted` too once standard input ends.
void stopWhenStdinCloses();

// "1 frame", "2 frames".
std::string count(std::size_t n, const char* noun);

// Seconds to stream or record: above 0, and an end that comes.
void checkSeconds(double seconds);

std::string describeFrame(const VYO_Frame& f);

// State the frame callback shares with the command's thread.
struct LiveFrames {
    LiveFrames(const VyoApi& a, LibraryKind kind) : api(a), stats(kind == LibraryKind::net ? 16 : 32) {}
    const VyoApi& api;
    const VyoApi* serializer = nullptr; // record: VyoNet's serialization
    bool keepLatest = false;
    std::mutex mutex;
    FrameStats stats;
    OwnedFrame latest;
    std::deque<std::vector<uint8_t>> serialized;
    std::string error;
};
extern std::atomic<LiveFrames*> live;

// The frame callback: feeds the LiveFrames in `live`.
void VYO_CALL onFrame(VYO_Handle, VYO_Frame* frame);

// The status line: rewritten in place on a terminal, one line per second
// otherwise (logs, tests).
class StatusLine {
public:
    StatusLine() : tty_(vyo::os::stdoutIsTerminal()), start_(Clock::now()), lastFrameAt_(start_) {
        samples_.push_back({start_, 0});
    }
    // library: the library's own counters, appended when there are any.
    // The rate is that of the last second, so a stream that stops shows 0.
    void show(const FrameStats& s, bool final, const std::string& library = {}) {
        const auto now = Clock::now();
        note(s, now);
        const double stalled = secondsWithoutFrame(now);
        char line[240];
        int n = std::snprintf(
            line, sizeof line, "%6.1f frames/s | received %llu | missed %llu (frame-counter gaps) | last counter %u",
            rate(now), static_cast<unsigned long long>(s.received), static_cast<unsigned long long>(s.missed), s.last);
        if (stalled >= stallSeconds && n > 0 && static_cast<std::size_t>(n) < sizeof line)
            std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), " | no frame for %.0f s", stalled);
        const std::string text = library.empty() ? std::string(line) : std::string(line) + " | " + library;
        if (tty_) {
            std::printf("\r%s\033[K%s", text.c_str(), final ? "\n" : "");
        } else {
            std::printf("%s\n", text.c_str());
        }
        std::fflush(stdout);
    }
    double period() const { return tty_ ? 0.2 : 1.0; }
    // Seconds since the count last grew (since the start before any frame),
    // as seen by show(): at most one period short of the truth.
    double secondsWithoutFrame(Clock::time_point now = Clock::now()) const {
        return std::chrono::duration<double>(now - lastFrameAt_).count();
    }
    static constexpr double stallSeconds = 2.0; // as the viewer says it

private:
    void note(const FrameStats& s, Clock::time_point now) {
        if (s.received != lastReceived_) lastFrameAt_ = now;
        lastReceived_ = s.received;
        samples_.push_back({now, s.received});
        // Keep one sample a second or more old, which the rate is measured from.
        while (samples_.size() > 2 && now - samples_[1].at >= std::chrono::seconds(1)) samples_.pop_front();
    }
    double rate(Clock::time_point now) const {
        const Sample& from = samples_.front();
        const double span = std::chrono::duration<double>(now - from.at).count();
        return span > 0 ? static_cast<double>(samples_.back().received - from.received) / span : 0.0;
    }
    struct Sample {
        Clock::time_point at;
        uint64_t received;
    };
    bool tty_;
    Clock::time_point start_, lastFrameAt_;
    uint64_t lastReceived_ = 0;
    std::deque<Sample> samples_;
};

// Waits `seconds` (or until Ctrl-C), calling tick about every `period`.
template <typename Tick>
void runFor(double seconds, double period, Tick tick) {
    const auto start = Clock::now();
    auto next = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(period));
    while (!interrupted.load()) {
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        if (elapsed >= seconds) break;
        if (Clock::now() >= next) {
            tick(elapsed);
            next += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(period));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The usual cause over Ethernet: the camera streams to a target other than
// the --data address the tool listens on.
std::string noFramesError(Session& s);

std::vector<uint8_t> readFile(const std::string& path);

// Commands that change the camera: on a built-in simulator, which lives for
// one command only, the change is gone when the command ends.
inline const OpenRequest changing{.changesCamera = true};

// A session whose frame callback feeds a LiveFrames; closing the handle
// (which joins the library's threads) comes before the state goes.
class LiveSession {
public:
    // serializer: the table whose VYOserializeFrame records frames; null with
    // serializeOwn uses the session's own library (VyoNet).
    LiveSession(const ConnectionOptions& o, bool queue, bool keepLatest, const VyoApi* serializer,
                bool serializeOwn = false) {
        OpenRequest req;
        req.frames = true;
        req.queue = queue;
        req.frameArrived = onFrame;
        session_ = std::make_unique<Session>(o, req);
        // Frames that arrive while VYOopen runs find no state and are not counted.
        state_ = std::make_unique<LiveFrames>(session_->api(), session_->api().kind());
        state_->keepLatest = keepLatest;
        state_->serializer = serializer != nullptr ? serializer : serializeOwn ? &session_->api() : nullptr;
        live.store(state_.get());
    }
    ~LiveSession() {
        try {
            finish();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "vyo: %s\n", e.what());
        }
    }
    // Closes the handle, then detaches the state; frames kept stay readable.
    void finish() {
        if (!session_) return;
        try {
            session_->close();
        } catch (...) {
            live.store(nullptr);
            state_.reset();
            session_.reset();
            throw;
        }
        live.store(nullptr);
    }
    Session& session() { return *session_; }
    LiveFrames& state() { return *state_; }
    // Releases the frames (through the library) and unloads it.
    void release() {
        finish();
        state_.reset();
        session_.reset();
    }

private:
    std::unique_ptr<Session> session_;
    std::unique_ptr<LiveFrames> state_;
};

} // namespace vyo::tool
