#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <limits>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <random>
#include <thread>
#include <vector>

#include "command_support.h"
#include "frame_stats.h"
#include "os_process.h"
#include "playback_pacing.h"
#include "image_output.h"
#include "recording_file.h"
#include "stream_counters.h"
#include "view.h"
#if defined(VYO_TOOL_HAVE_DDS)
#include "dds_commands.h"
#include "ros_names.h"
#include "view_dds.h"
#endif
#include "view_assets.h"
#include "view_frames.h"
#include "view_json.h"
#include "view_server.h"

namespace vyotool {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

std::string newToken() {
    std::random_device random;
    std::string token;
    for (int i = 0; i < 4; ++i) {
        char part[9];
        std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(random()));
        token += part;
    }
    return token;
}

// Any entry of that name, a dangling link too: writing through a link could
// leave the output directory.
bool taken(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

struct ApiError : std::runtime_error {
    ApiError(unsigned status, const std::string& message) : std::runtime_error(message), status(status) {}
    unsigned status;
};

// A name the page gives for a saved frame or a recording: one plain file
// name inside --out, never a path, never hidden, never a device name.
std::string checkFileName(const std::string& name) {
    const bool plain = !name.empty() && name.size() <= 64 && name.front() != '.' && name.front() != '-' &&
                       std::all_of(name.begin(), name.end(), [](char c) {
                           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                  c == '.' || c == '_' || c == '-';
                       });
    if (!plain) {
        throw ApiError(400, "a name is 1 to 64 letters, digits, '.', '_' or '-', starting with a letter or digit");
    }
    std::string stem = name.substr(0, name.find('.'));
    for (char& c : stem) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    static const char* const devices[] = {"CON", "PRN", "AUX", "NUL", "COM1", "COM2", "COM3", "COM4", "COM5",
                                          "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4",
                                          "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
    for (const char* d : devices) {
        if (stem == d) throw ApiError(400, "'" + name + "' is a device name on some systems");
    }
    return name;
}

// Writes serialized frames to a file on a thread of its own, so a slow disk
// never holds up the library's frame thread; what waits is bounded.
class Recorder {
public:
    static constexpr std::size_t maxQueuedBytes = 256u << 20;

    Recorder(fs::path path, std::string name) : path_(std::move(path)), name_(std::move(name)), file_(path_) {
        if (!file_.ok()) throw ApiError(500, "cannot write " + name_);
        bytes_ = file_.bytes();
        thread_ = std::thread([this] { drain(); });
    }
    ~Recorder() { finish(); }

    void push(Bytes frame) {
        std::lock_guard lock(mutex_);
        if (ending_) return;
        if (queuedBytes_ + frame.size() > maxQueuedBytes) {
            ++dropped_;
            return;
        }
        queuedBytes_ += frame.size();
        queue_.push_back(std::move(frame));
        wake_.notify_one();
    }

    // A frame that could not be serialized is missing from the file.
    void countDropped() {
        std::lock_guard lock(mutex_);
        ++dropped_;
    }

    // Writes what is queued, closes the file; false when a write failed.
    bool finish() {
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable()) thread_.join();
        if (!closed_) {
            closed_ = true;
            if (!file_.close()) failed_ = true;
        }
        return !failed_;
    }

    std::string json() {
        std::lock_guard lock(mutex_);
        return JsonObject()
            .add("file", name_)
            .add("frames", written_)
            .add("bytes", bytes_)
            .add("dropped", dropped_)
            .add("failed", failed_)
            .str();
    }

private:
    void drain() {
        std::unique_lock lock(mutex_);
        while (true) {
            wake_.wait(lock, [&] { return ending_ || !queue_.empty(); });
            if (queue_.empty()) return;
            Bytes frame = std::move(queue_.front());
            queue_.pop_front();
            queuedBytes_ -= frame.size();
            lock.unlock();
            const bool ok = file_.write(frame);
            const uint64_t written = file_.bytes();
            lock.lock();
            if (!ok) {
                failed_ = true;
                ending_ = true;
                queue_.clear();
                return;
            }
            ++written_;
            bytes_ = written;
        }
    }

    fs::path path_;
    std::string name_;
    RecordingWriter file_;
    bool closed_ = false;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Bytes> queue_;
    std::size_t queuedBytes_ = 0;
    uint64_t written_ = 0, bytes_ = 0, dropped_ = 0;
    bool ending_ = false, failed_ = false;
    std::thread thread_;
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
    std::shared_ptr<const Bytes> latest;
    std::shared_ptr<Recorder> recorder;
    std::string error;
    uint32_t sequence = 0;
};
std::atomic<ViewState*> viewState{nullptr};

// Set on Ctrl-C (from a signal handler or a console thread).
std::atomic<bool> viewInterrupted{false};
void onViewInterrupt() { viewInterrupted.store(true); }

void takeViewFrame(ViewState& s, const VYO_Frame& frame) {
    std::shared_ptr<Recorder> recorder;
    uint32_t sequence = 0;
    {
        std::lock_guard lock(s.mutex);
        recorder = s.recorder;
        sequence = ++s.sequence;
    }
    const uint16_t flags = s.api.kind() == LibraryKind::net ? 1 : 0;
    auto message = std::make_shared<const Bytes>(encodeFrameMessage(frame, sequence, flags));
    if (recorder) {
        uint32_t len = 0;
        Bytes bytes;
        bool serialized = s.serializer.VYOgetSerializedLength(&frame, &len) == VYO_StatusOk;
        if (serialized) {
            bytes.resize(len);
            serialized = s.serializer.VYOserializeFrame(&frame, bytes.data(), &len) == VYO_StatusOk;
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

void VYO_CALL onViewFrame(VYO_Handle, VYO_Frame* frame) {
    ViewState* s = viewState.load();
    if (s == nullptr || frame == nullptr) return;
    try {
        takeViewFrame(*s, *frame);
    } catch (const std::exception& e) { // nothing may unwind into the library's thread
        std::lock_guard lock(s->mutex);
        if (s->error.empty()) s->error = e.what();
    }
}

// Over the frames of the last two seconds, so a stream that stops shows 0.
double framesPerSecond(std::deque<Clock::time_point>& recent) {
    const auto now = Clock::now();
    while (!recent.empty() && now - recent.front() > std::chrono::seconds(2)) recent.pop_front();
    if (recent.size() < 2) return 0;
    const double span = std::chrono::duration<double>(recent.back() - recent.front()).count();
    return span > 0 ? static_cast<double>(recent.size() - 1) / span : 0;
}

// A JSON number as the float the library takes; one beyond float's range
// arrives as infinity, which the library refuses (a plain cast would be undefined).
float asFloat(double v) {
    if (v > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
    if (v < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(v);
}

std::string frameModesJson(LibraryKind kind) {
    std::string out;
    for (VYO_FrameMode m : frameModes(kind)) out += (out.empty() ? "" : ",") + std::to_string(m);
    return "[" + out + "]";
}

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

// The length and time stamp of the serialized frame at the start of
// `bytes`, or why it cannot be read.
std::string checkSerializedFrame(const VyoApi& net, std::span<const uint8_t> bytes, uint32_t& used, VYO_Status& st,
                                 uint32_t& timeStamp) {
    VYO_Frame* frame = nullptr;
    used = static_cast<uint32_t>(std::min<std::size_t>(bytes.size(), 0xFFFFFFFFu));
    st = net.VYOdeserializeFrame(&frame, bytes.data(), &used);
    OwnedFrame owned(&net, frame);
    if (st == VYO_StatusOk && frame == nullptr) st = VYO_StatusRuntimeError;
    if (st != VYO_StatusOk) return net.statusText(st);
    timeStamp = frame->timeStamp;
    return {};
}

LoadedRecording loadRecording(const std::string& file, const VyoApi& net) {
    LoadedRecording r;
    r.bytes = readFile(file);
    if (r.bytes.empty()) throw ToolError(file + " is empty: no frames to play");
    const RecordingFormat format = recordingFormat(r.bytes);
    if (format == RecordingFormat::newer) throw ToolError(file + " is a recording of a newer vyo: format version unknown");
    if (format == RecordingFormat::unknown) throw ToolError(file + ": not a recording");
    auto skip = [&](std::size_t index, std::size_t offset, const std::string& what) {
        ++r.skipped;
        std::fprintf(stderr, "vyo: %s: frame %zu at byte %zu %s: skipped\n", file.c_str(), index, offset, what.c_str());
    };
    const std::span<const uint8_t> all(r.bytes);
    uint32_t used = 0, timeStamp = 0;
    VYO_Status st = VYO_StatusOk;
    if (format == RecordingFormat::checked) {
        RecordingReader reader(all);
        RecordEntry e;
        while (reader.next(e)) {
            if (e.kind == RecordEntry::frame) {
                std::string why = checkSerializedFrame(net, e.bytes, used, st, timeStamp);
                if (why.empty() && used != e.bytes.size()) why = "its length disagrees with its record's";
                if (!why.empty()) skip(e.index, e.offset, "cannot be read (" + why + ")");
                else
                    r.frames.push_back(
                        {e.index, static_cast<std::size_t>(e.bytes.data() - r.bytes.data()), e.bytes.size(), timeStamp});
            } else if (e.kind == RecordEntry::damaged) {
                skip(e.index, e.offset,
                     e.lengthDamaged ? "is damaged (its record's length too: reading goes on at byte " +
                                           std::to_string(e.resumeAt) + ")"
                                     : "is damaged (its checksum does not match)");
            } else {
                skip(e.index, e.offset,
                     "is truncated (" + std::to_string(r.bytes.size() - e.offset) + " bytes of its record left)");
            }
        }
    } else {
        std::fprintf(stderr, "vyo: %s is an older recording without checksums: damage inside a frame goes unseen\n",
                     file.c_str());
        for (std::size_t offset = 0, index = 0; offset < r.bytes.size(); ++index) {
            const std::string why = checkSerializedFrame(net, all.subspan(offset), used, st, timeStamp);
            if (!why.empty()) {
                // Nothing tells where a frame after it would start.
                skip(index, offset,
                     st == VYO_StatusRuntimeError
                         ? "is truncated (" + std::to_string(r.bytes.size() - offset) + " bytes left)"
                         : "cannot be read (" + why + "); the rest of the file is not read");
                break;
            }
            r.frames.push_back({index, offset, used, timeStamp});
            offset += used;
        }
    }
    if (r.frames.empty()) throw ToolError(file + ": no frame of it can be played");
    std::vector<uint32_t> stamps;
    for (const PlayFrame& f : r.frames) stamps.push_back(f.timeStamp);
    r.pacing = playbackPacing(stamps);
    return r;
}

// Shows the frames of a recording one after another, paced as the recording's
// pacing says, on a thread of its own; the page pauses, steps and seeks
// through control().
class Playback {
public:
    Playback(LoadedRecording recording, const VyoApi& net, ViewState& state)
        : rec_(std::move(recording)), net_(net), state_(state), playing_(rec_.frames.size() > 1) {
        thread_ = std::thread([this] { run(); });
    }
    ~Playback() {
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    Playback(const Playback&) = delete;
    Playback& operator=(const Playback&) = delete;

    std::size_t frames() const { return rec_.frames.size(); }
    std::size_t skipped() const { return rec_.skipped; }

    std::string json() {
        std::lock_guard lock(mutex_);
        return jsonLocked();
    }

    // {"action": "play" | "pause" | "step" (with "by", default 1: pauses) | "seek" (with "frame", from 0)}.
    std::string control(const JsonValue& v) {
        const JsonValue* action = v.find("action");
        if (action == nullptr || action->kind != JsonValue::Kind::string) {
            throw ApiError(400, "action must be \"play\", \"pause\", \"step\" or \"seek\"");
        }
        const auto last = static_cast<int64_t>(rec_.frames.size()) - 1;
        auto whole = [](const JsonValue* n, const char* what, int64_t low, int64_t high) {
            if (n == nullptr || n->kind != JsonValue::Kind::number || n->number != std::floor(n->number) ||
                n->number < static_cast<double>(low) || n->number > static_cast<double>(high)) {
                throw ApiError(400, std::string(what) + " must be a whole number from " + std::to_string(low) +
                                        " to " + std::to_string(high));
            }
            return static_cast<int64_t>(n->number);
        };
        auto keys = [&](std::initializer_list<std::string_view> allowed) {
            for (const auto& [k, _] : v.members) {
                if (std::find(allowed.begin(), allowed.end(), k) == allowed.end()) {
                    throw ApiError(400, "unknown member '" + k + "' for " + action->text);
                }
            }
        };
        std::lock_guard lock(mutex_);
        if (action->text == "play") {
            keys({"action"});
            if (!playing_ && static_cast<int64_t>(position_) == last && last > 0) moveTo(0); // again from the start
            playing_ = last > 0;
        } else if (action->text == "pause") {
            keys({"action"});
            playing_ = false;
        } else if (action->text == "step") {
            keys({"action", "by"});
            const JsonValue* by = v.find("by");
            const int64_t n = by == nullptr ? 1 : whole(by, "by", -last - 1, last + 1);
            playing_ = false;
            // Past either end it stops at the end.
            moveTo(static_cast<std::size_t>(std::clamp<int64_t>(static_cast<int64_t>(position_) + n, 0, last)));
        } else if (action->text == "seek") {
            keys({"action", "frame"});
            moveTo(static_cast<std::size_t>(whole(v.find("frame"), "frame", 0, last)));
        } else {
            throw ApiError(400, "action must be \"play\", \"pause\", \"step\" or \"seek\"");
        }
        wake_.notify_one();
        return jsonLocked();
    }

private:
    std::string jsonLocked() const {
        return JsonObject()
            .add("frames", static_cast<uint64_t>(rec_.frames.size()))
            .add("position", static_cast<uint64_t>(position_))
            .add("index", static_cast<uint64_t>(rec_.frames[position_].index))
            .add("playing", playing_)
            .add("skipped", static_cast<uint64_t>(rec_.skipped))
            .str();
    }

    void moveTo(std::size_t position) {
        position_ = position;
        ++wanted_; // shown again even where it is the frame on screen: the page asked for it
    }

    void run() {
        std::unique_lock lock(mutex_);
        auto due = Clock::now();
        while (!ending_) {
            if (shown_ != wanted_) {
                const std::size_t position = position_;
                shown_ = wanted_;
                lock.unlock();
                show(position);
                lock.lock();
                due = Clock::now() + rec_.pacing.periods[position];
            } else if (playing_) {
                if (wake_.wait_until(lock, due, [&] { return ending_ || shown_ != wanted_ || !playing_; })) continue;
                moveTo(position_ + 1);
                if (position_ + 1 >= rec_.frames.size()) playing_ = false; // stays on the last frame
            } else {
                wake_.wait(lock, [&] { return ending_ || shown_ != wanted_ || playing_; });
            }
        }
    }

    void show(std::size_t position) {
        const PlayFrame& f = rec_.frames[position];
        // Counter gaps count where frames are played in order only, so they
        // are the recording's own (frames the camera or the file lost).
        if (position != shownPosition_ + 1) {
            std::lock_guard lock(state_.mutex);
            state_.stats.resync();
        }
        shownPosition_ = position;
        VYO_Frame* frame = nullptr;
        uint32_t used = static_cast<uint32_t>(f.length);
        const VYO_Status st = net_.VYOdeserializeFrame(&frame, rec_.bytes.data() + f.offset, &used);
        OwnedFrame owned(&net_, frame);
        try {
            if (st != VYO_StatusOk || frame == nullptr) {
                throw std::runtime_error("frame " + std::to_string(f.index) + " cannot be read: " + net_.statusText(st));
            }
            takeViewFrame(state_, *frame);
        } catch (const std::exception& e) {
            std::lock_guard lock(state_.mutex);
            if (state_.error.empty()) state_.error = e.what();
        }
    }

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

// The API of one viewer: runs on the server's worker thread.
class ViewApi {
public:
    // session: null for frames from DDS, which have no camera to set.
    ViewApi(Session* session, VyoApi& api, ViewState& state, const ViewOptions& options)
        : s_(session), api_(api), state_(state), out_(options.out) {}

    std::string infoJson;
    std::string readOnlyReason = "this viewer reads the frames from DDS: settings need the camera's own host";
    Playback* playback = nullptr; // --play: the recording's controls

    HttpResponse handle(const HttpRequest& req) {
        try {
            const bool get = req.method == "GET", post = req.method == "POST";
            if (req.path == "/api/info") return get ? ok(infoJson) : wrongMethod("GET");
            if (req.path == "/api/stats") return get ? ok(stats()) : wrongMethod("GET");
            if (req.path == "/api/settings") {
                if (get) return ok(settings());
                return post ? ok(changeSettings(body(req))) : wrongMethod("GET or POST");
            }
            if (req.path == "/api/save") return post ? ok(save(body(req))) : wrongMethod("POST");
            if (req.path == "/api/record") return post ? ok(record(body(req))) : wrongMethod("POST");
            if (req.path == "/api/playback" && playback != nullptr) {
                if (get) return ok(playback->json());
                return post ? ok(playback->control(body(req))) : wrongMethod("GET or POST");
            }
            return {404, "application/json", error("no such endpoint: " + req.path)};
        } catch (const ApiError& e) {
            return {e.status, "application/json", error(e.what())};
        }
    }

    // Ends a recording still running (Ctrl-C): the file is complete.
    void stopRecording() {
        std::shared_ptr<Recorder> r;
        {
            std::lock_guard lock(state_.mutex);
            r.swap(state_.recorder);
        }
        if (r) {
            r->finish();
            std::fprintf(stderr, "vyo: recording stopped: %s\n", r->json().c_str());
        }
    }

private:
    static std::string error(const std::string& message) { return JsonObject().add("error", message).str(); }
    static HttpResponse ok(std::string body) { return {200, "application/json", std::move(body)}; }
    static HttpResponse wrongMethod(const char* allowed) {
        return {405, "application/json", error(std::string("this endpoint takes ") + allowed)};
    }

    static JsonValue body(const HttpRequest& req) {
        std::string why;
        auto v = parseJson(req.body, &why);
        if (!v) throw ApiError(400, "malformed JSON: " + why);
        if (v->kind != JsonValue::Kind::object) throw ApiError(400, "the request body must be a JSON object");
        return std::move(*v);
    }

    static void onlyKeys(const JsonValue& v, std::initializer_list<std::string_view> keys) {
        for (const auto& [k, _] : v.members) {
            if (std::find(keys.begin(), keys.end(), k) == keys.end()) throw ApiError(400, "unknown member '" + k + "'");
        }
    }

    static double number(const JsonValue& v, const char* what) {
        if (v.kind != JsonValue::Kind::number) throw ApiError(400, std::string(what) + " must be a number");
        return v.number;
    }

    static int64_t integer(const JsonValue& v, const char* what, int64_t low, int64_t high) {
        const double n = number(v, what);
        if (n != std::floor(n) || n < static_cast<double>(low) || n > static_cast<double>(high)) {
            throw ApiError(400, std::string(what) + " must be a whole number from " + std::to_string(low) + " to " +
                                    std::to_string(high));
        }
        return static_cast<int64_t>(n);
    }

    // A value the library refuses is the request's fault (400), with the
    // library's reason; anything else is the camera's (502).
    void checkCall(VYO_Status st, const char* call) {
        const std::string reason = takeCallEvent(call);
        if (st == VYO_StatusOk) return;
        const bool refused = st == VYO_StatusInvalidParameter || st == VYO_StatusNotSupported;
        throw ApiError(refused ? 400 : 502, std::string(call) + " failed: " +
                                                                         api_.statusText(st) +
                                                                         (reason.empty() ? "" : " (" + reason + ")"));
    }

    std::string stats() {
        JsonObject o;
        {
            std::lock_guard lock(state_.mutex);
            o.add("received", state_.stats.received)
                .add("missed", state_.stats.missed)
                .add("lastCounter", state_.stats.last)
                .add("framesPerSecond", framesPerSecond(state_.recent));
            if (!state_.error.empty()) o.add("error", state_.error);
            if (state_.recorder) o.addRaw("recording", state_.recorder->json());
            else o.addNull("recording");
        }
        const ViewServerStats srv = state_.server.stats();
        o.add("viewers", srv.clients).add("framesSent", srv.framesSent).add("framesDropped", srv.framesDropped);
        if (playback != nullptr) o.addRaw("playback", playback->json());
        // The library's own counters (read after the tool's: each frame the
        // tool counted was delivered first); null where the library refuses.
        VYO_StreamStatistics st;
        if (s_ != nullptr && readStreamStatistics(api_, s_->handle(), st)) {
            JsonObject lib;
            for (const auto& [name, value] : streamCounterFields(st)) lib.add(name, value);
            o.addRaw("library", lib.str());
        } else {
            o.addNull("library");
        }
        return o.str();
    }

    std::string settings() {
        if (s_ == nullptr) return JsonObject().add("readOnly", true).str();
        JsonObject o, errors;
        bool anyError = false;
        auto failed = [&](const char* key, VYO_Status st) {
            o.addNull(key);
            errors.add(key, api_.statusText(st));
            anyError = true;
        };
        uint32_t it = 0;
        VYO_Status st = api_.VYOgetIntegrationTime(s_->handle(), &it);
        if (st == VYO_StatusOk) o.add("integrationTime", it);
        else failed("integrationTime", st);
        float fr = 0;
        st = api_.VYOgetFrameRate(s_->handle(), &fr);
        if (st == VYO_StatusOk) o.add("frameRate", static_cast<double>(fr));
        else failed("frameRate", st);
        VYO_FrameMode mode = 0;
        st = api_.VYOgetFrameMode(s_->handle(), &mode);
        if (st == VYO_StatusOk) o.add("frameMode", mode);
        else failed("frameMode", st);
        if (api_.kind() == LibraryKind::usb) {
            uint32_t on = 0, window = 0, count = 1;
            st = api_.VYOreadRegister(s_->handle(), 480, &on, &count);
            if (st == VYO_StatusOk) o.add("filter", on != 0);
            else failed("filter", st);
            count = 1;
            st = api_.VYOreadRegister(s_->handle(), 486, &window, &count);
            if (st == VYO_StatusOk) o.add("filterWindow", window);
            else failed("filterWindow", st);
        }
        if (anyError) o.addRaw("errors", errors.str());
        return o.str();
    }

    std::string changeSettings(const JsonValue& v) {
        if (s_ == nullptr) throw ApiError(409, readOnlyReason);
        const bool net = api_.kind() == LibraryKind::net;
        onlyKeys(v, {"integrationTime", "frameRate", "frameMode", "filter", "filterWindow"});
        if (v.members.empty()) throw ApiError(400, "no setting given");
        // The JSON types are checked here, before anything is applied; which
        // values the camera holds the library says when it refuses one.
        std::optional<int64_t> mode, it, window;
        std::optional<double> rate;
        std::optional<bool> filter;
        if (const JsonValue* m = v.find("frameMode")) mode = integer(*m, "frameMode", INT32_MIN, INT32_MAX);
        if (const JsonValue* m = v.find("integrationTime")) it = integer(*m, "integrationTime", 0, UINT32_MAX);
        if (const JsonValue* m = v.find("frameRate")) rate = number(*m, "frameRate");
        if (const JsonValue* m = v.find("filter")) {
            if (net) throw ApiError(400, "the distance filter is a setting of the USB camera");
            if (m->kind != JsonValue::Kind::boolean) throw ApiError(400, "filter must be true or false");
            filter = m->boolean;
        }
        if (const JsonValue* m = v.find("filterWindow")) {
            if (net) throw ApiError(400, "the distance filter is a setting of the USB camera");
            window = integer(*m, "filterWindow", 3, 7);
            if (*window % 2 == 0) throw ApiError(400, "filterWindow must be 3, 5 or 7");
        }
        // A refused request changes nothing: when a call is refused, those
        // applied before it are set back to what the camera held.
        const VYO_Handle h = s_->handle();
        std::vector<std::function<void()>> undo;
        auto apply = [&](VYO_Status st, const char* call, std::function<void()> back) {
            try {
                checkCall(st, call);
            } catch (...) {
                for (auto u = undo.rbegin(); u != undo.rend(); ++u) (*u)();
                throw;
            }
            if (back) undo.push_back(std::move(back));
        };
        if (rate) {
            float before = 0;
            const bool held = api_.VYOgetFrameRate(h, &before) == VYO_StatusOk;
            apply(api_.VYOsetFrameRate(h, asFloat(*rate)), "VYOsetFrameRate",
                  held ? std::function<void()>([this, h, before] { api_.VYOsetFrameRate(h, before); }) : nullptr);
        }
        if (mode) {
            VYO_FrameMode before = 0;
            const bool held = api_.VYOgetFrameMode(h, &before) == VYO_StatusOk;
            apply(api_.VYOsetFrameMode(h, static_cast<VYO_FrameMode>(*mode)), "VYOsetFrameMode",
                  held ? std::function<void()>([this, h, before] { api_.VYOsetFrameMode(h, before); }) : nullptr);
        }
        if (it) {
            uint32_t before = 0;
            const bool held = api_.VYOgetIntegrationTime(h, &before) == VYO_StatusOk;
            apply(api_.VYOsetIntegrationTime(h, static_cast<uint32_t>(*it)), "VYOsetIntegrationTime",
                  held ? std::function<void()>([this, h, before] { api_.VYOsetIntegrationTime(h, before); }) : nullptr);
        }
        if (window) {
            uint32_t w = static_cast<uint32_t>(*window);
            apply(api_.VYOwriteRegister(h, 486, &w, nullptr), "VYOwriteRegister(486)", nullptr);
        }
        if (filter) {
            uint32_t on = *filter ? 1 : 0;
            apply(api_.VYOwriteRegister(h, 480, &on, nullptr), "VYOwriteRegister(480)", nullptr);
        }
        return settings();
    }

    std::shared_ptr<const Bytes> latestFrame() {
        std::lock_guard lock(state_.mutex);
        return state_.latest;
    }

    std::optional<std::string> optionalName(const JsonValue& v) {
        const JsonValue* n = v.find("name");
        if (n == nullptr || n->kind == JsonValue::Kind::null) return std::nullopt;
        if (n->kind != JsonValue::Kind::string) throw ApiError(400, "name must be a string");
        return checkFileName(n->text);
    }

    std::string save(const JsonValue& v) {
        onlyKeys(v, {"name"});
        const std::optional<std::string> given = optionalName(v);
        const auto bytes = latestFrame();
        if (!bytes) throw ApiError(409, "no frame has arrived yet");
        const std::optional<FrameMessage> frame = decodeFrameMessage(*bytes);
        if (!frame) throw ApiError(500, "the newest frame cannot be read back");

        std::optional<ChannelView> distance = frame->channel(VYO_ChannelIdDistance);
        const auto amplitude = frame->channel(VYO_ChannelIdAmplitude);
        const auto x = frame->channel(VYO_ChannelIdX), y = frame->channel(VYO_ChannelIdY),
                   z = frame->channel(VYO_ChannelIdZ);
        const bool xyz = x && y && z && x->dataFormat == y->dataFormat && x->dataFormat == z->dataFormat &&
                         x->xRes == y->xRes && x->xRes == z->xRes && x->yRes == y->yRes && x->yRes == z->yRes;
        std::vector<float> radial;
        if (!distance && xyz) {
            // Frames of coordinates only: the distance is the length of (X, Y, Z).
            const auto xs = channelValues(*x), ys = channelValues(*y), zs = channelValues(*z);
            radial.resize(xs.size());
            for (std::size_t i = 0; i < xs.size(); ++i) {
                radial[i] = static_cast<float>(std::sqrt(xs[i] * xs[i] + ys[i] * ys[i] + zs[i] * zs[i]));
            }
            distance = ChannelView{radial.data(), VYO_DataFormatFloat32, VYO_UnitMeter, x->xRes, x->yRes};
        }
        if (!distance && !amplitude && !xyz) throw ApiError(409, "the frame has no distance, amplitude or X/Y/Z channels");

        std::error_code ec;
        fs::create_directories(out_, ec);
        if (ec) throw ApiError(500, "cannot create " + out_.string() + ": " + ec.message());
        std::string prefix;
        auto targets = [&](const std::string& p) {
            std::vector<std::pair<fs::path, std::string>> t;
            if (distance) t.push_back({out_ / (p + "-distance.png"), "distance"});
            if (amplitude) t.push_back({out_ / (p + "-amplitude.png"), "amplitude"});
            if (xyz) t.push_back({out_ / (p + "-points.ply"), "points"});
            return t;
        };
        auto exists = [&](const std::string& p) {
            const auto t = targets(p);
            return std::any_of(t.begin(), t.end(), [](const auto& e) { return taken(e.first); });
        };
        if (given) {
            prefix = *given;
            if (exists(prefix)) throw ApiError(409, "files named " + prefix + "-... exist in the output directory");
        } else {
            prefix = "frame-" + std::to_string(frame->frameCounter);
            for (int n = 2; exists(prefix); ++n) prefix = "frame-" + std::to_string(frame->frameCounter) + "-" + std::to_string(n);
        }
        std::string files = "[";
        for (const auto& [path, kind] : targets(prefix)) {
            try {
                if (kind == "distance") writeDistancePng(path.string(), *distance);
                else if (kind == "amplitude") writeAmplitudePng(path.string(), *amplitude);
                else writePointCloudPly(path.string(), *x, *y, *z, amplitude ? &*amplitude : nullptr);
            } catch (const std::exception& e) {
                throw ApiError(500, e.what());
            }
            files += (files.size() > 1 ? "," : "") + jsonQuote(path.filename().string());
        }
        files += "]";
        std::fprintf(stderr, "vyo: saved frame %u as %s-* in %s\n", frame->frameCounter, prefix.c_str(), out_.string().c_str());
        return JsonObject().add("frameCounter", frame->frameCounter).addRaw("files", files).add("directory", out_.string()).str();
    }

    std::string record(const JsonValue& v) {
        onlyKeys(v, {"action", "name"});
        const JsonValue* action = v.find("action");
        if (action == nullptr || action->kind != JsonValue::Kind::string ||
            (action->text != "start" && action->text != "stop")) {
            throw ApiError(400, "action must be \"start\" or \"stop\"");
        }
        if (action->text == "stop") {
            if (v.find("name") != nullptr) throw ApiError(400, "stop takes no name");
            std::shared_ptr<Recorder> r;
            {
                std::lock_guard lock(state_.mutex);
                r.swap(state_.recorder);
            }
            if (!r) throw ApiError(409, "no recording is running");
            const bool written = r->finish();
            const std::string summary = r->json();
            std::fprintf(stderr, "vyo: recording stopped: %s\n", summary.c_str());
            if (!written) throw ApiError(500, "the recording could not be written completely: " + summary);
            return JsonObject().addRaw("stopped", summary).str();
        }
        std::optional<std::string> name = optionalName(v);
        {
            std::lock_guard lock(state_.mutex);
            if (state_.recorder) throw ApiError(409, "a recording is running already");
        }
        std::error_code ec;
        fs::create_directories(out_, ec);
        if (ec) throw ApiError(500, "cannot create " + out_.string() + ": " + ec.message());
        if (name) {
            if (name->size() < 4 || name->compare(name->size() - 4, 4, ".vyo") != 0) *name += ".vyo";
            if (taken(out_ / *name)) throw ApiError(409, *name + " exists in the output directory");
        } else {
            for (int n = 1; !name || taken(out_ / *name); ++n) name = "recording-" + std::to_string(n) + ".vyo";
        }
        auto r = std::make_shared<Recorder>(out_ / *name, *name);
        {
            std::lock_guard lock(state_.mutex);
            state_.recorder = r;
        }
        std::fprintf(stderr, "vyo: recording into %s\n", (out_ / *name).string().c_str());
        return JsonObject().addRaw("recording", r->json()).add("directory", out_.string()).str();
    }

    Session* s_;
    VyoApi& api_;
    ViewState& state_;
    fs::path out_;
};

std::string infoJson(Session& s, const std::string& url) {
    VyoApi& api = s.api();
    uint32_t major = 0, minor = 0, nonFunc = 0;
    char built[64] = {};
    JsonObject lib;
    lib.add("name", api.name());
    if (api.VYOgetVersion(&major, &minor, &nonFunc, built, sizeof built, nullptr, nullptr) == VYO_StatusOk) {
        lib.add("version", std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(nonFunc))
            .add("built", built);
    }
    JsonObject cam;
    cam.add("kind", api.kind() == LibraryKind::net ? "ethernet" : "usb").add("description", s.description());
    VYO_DeviceInfo* info = nullptr;
    if (api.VYOgetDeviceInfo(s.handle(), &info) == VYO_StatusOk && info != nullptr) {
        char type[8];
        std::snprintf(type, sizeof type, "0x%04X", info->deviceType);
        cam.add("deviceType", type)
            .add("productOrderNumber", info->productOrderNumber ? info->productOrderNumber : "")
            .add("serialNumber", info->serialNumber)
            .add("firmware", std::to_string(info->firmwareVersionMajor) + "." + std::to_string(info->firmwareVersionMinor) +
                                 "." + std::to_string(info->firmwareVersionNonFunc));
        api.VYOfreeDeviceInfo(info);
    }
    const bool net = api.kind() == LibraryKind::net;
    return JsonObject()
        .addRaw("library", lib.str())
        .addRaw("camera", cam.str())
        .addRaw("frameModes", frameModesJson(api.kind()))
        .add("hasFilter", !net)
        .add("url", url)
        .str();
}

// Any-address binds are reached here as 127.0.0.1; IPv6 addresses go in brackets.
std::string viewerUrl(const ViewOptions& vo, const ViewServer& server, const std::string& token) {
    const std::string host = vo.bind == "0.0.0.0" ? std::string("127.0.0.1")
                             : vo.bind == "::"    ? std::string("[::1]")
                             : vo.bind.find(':') != std::string::npos ? "[" + vo.bind + "]"
                                                                      : vo.bind;
    return "http://" + host + ":" + std::to_string(server.port()) + "/?token=" + token;
}

std::vector<StaticAsset> assets() {
    std::vector<StaticAsset> out;
    for (const ViewerAsset* a = viewerAssets; a->path != nullptr; ++a) out.push_back({a->path, a->contentType, a->body});
    return out;
}

// The mean rate a recording plays at.
double framesPerSecond(const PlaybackPacing& p) {
    if (p.periods.size() < 2) return 1e6 / static_cast<double>(fixedPlaybackPeriod.count());
    double total = 0;
    for (std::size_t i = 0; i + 1 < p.periods.size(); ++i) total += static_cast<double>(p.periods[i].count());
    return static_cast<double>(p.periods.size() - 1) * 1e6 / total;
}

// --play: a recording's frames, read-only, with the page's playback controls.
void runPlayView(const ViewOptions& vo, VyoApi& net, LoadedRecording recording, ViewServer& server,
                 const std::string& token, ViewApi*& handler) {
    ViewState state(net, net, server);
    ViewApi viewApi(nullptr, net, state, vo);
    viewApi.readOnlyReason = "this viewer plays a recording: there is no camera to set";
    const std::string url = viewerUrl(vo, server, token);
    const std::string description = "recording " + vo.play;
    const std::size_t frames = recording.frames.size(), skipped = recording.skipped;
    const PlaybackPacing& pacing = recording.pacing;
    viewApi.infoJson = JsonObject()
                           .addRaw("library", JsonObject().add("name", net.name()).str())
                           .addRaw("camera", JsonObject().add("kind", "recording").add("description", description).str())
                           .addRaw("frameModes", "[]")
                           .addRaw("integrationTime", "{\"min\":1,\"max\":65535}")
                           .addRaw("frameRate", "{\"min\":1,\"max\":65535}")
                           .add("hasFilter", false)
                           .add("readOnly", true)
                           .addRaw("playback", JsonObject()
                                                   .add("frames", static_cast<uint64_t>(frames))
                                                   .add("skipped", static_cast<uint64_t>(skipped))
                                                   .add("pacedBy", pacing.stampedSteps != 0 ? "time stamps" : "fixed rate")
                                                   .add("framesPerSecond", framesPerSecond(pacing))
                                                   .str())
                           .add("url", url)
                           .str();
    // Both set before the server's threads can read them.
    auto playback = std::make_unique<Playback>(std::move(recording), net, state);
    viewApi.playback = playback.get();
    handler = &viewApi;
    vyo::os::onInterrupt(onViewInterrupt);
    server.start();
    std::fprintf(stderr, "vyo: playing %s of %s%s; saves and recordings go to %s\n", count(frames, "frame").c_str(),
                 vo.play.c_str(), skipped != 0 ? (" (" + count(skipped, "damaged frame") + " skipped)").c_str() : "",
                 fs::absolute(vo.out).lexically_normal().string().c_str());
    std::printf("open %s in a browser (Ctrl-C stops)\n", url.c_str());
    std::fflush(stdout);
    while (!viewInterrupted.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    server.stop(); // no request uses the playback after this
    viewApi.playback = nullptr;
    playback.reset(); // no frame is shown after this
    viewApi.stopRecording();
    std::fprintf(stderr, "vyo: viewer stopped\n");
}

#if defined(VYO_TOOL_HAVE_DDS)
// --dds: the frames of a published camera, read-only; VyoNet serializes
// what the page records.
void runDdsView(const ConnectionOptions& o, const ViewOptions& vo, ViewServer& server, const std::string& token,
                ViewApi*& handler) {
    VyoApi net(LibraryKind::net, o.netLibrary);
    ViewState state(net, net, server);
    ViewApi viewApi(nullptr, net, state, vo);
    const std::string url = viewerUrl(vo, server, token);
    DdsOptions d;
    d.domain = vo.domain;
    auto source = std::make_unique<DdsFrameSource>(vo.dds, ddsDomainOf(d), [&state](const VYO_Frame& f) {
        try {
            takeViewFrame(state, f);
        } catch (const std::exception& e) {
            std::lock_guard lock(state.mutex);
            if (state.error.empty()) state.error = e.what();
        }
    });
    viewApi.infoJson = JsonObject()
                           .addRaw("library", JsonObject().add("name", "DDS").str())
                           .addRaw("camera", JsonObject().add("kind", "dds").add("description", source->description()).str())
                           .addRaw("frameModes", "[]")
                           .add("hasFilter", false)
                           .add("readOnly", true)
                           .add("url", url)
                           .str();
    handler = &viewApi;
    vyo::os::onInterrupt(onViewInterrupt);
    server.start();
    std::fprintf(stderr, "vyo: viewing %s; saves and recordings go to %s\n", source->description().c_str(),
                 fs::absolute(vo.out).lexically_normal().string().c_str());
    std::printf("open %s in a browser (Ctrl-C stops)\n", url.c_str());
    std::fflush(stdout);
    while (!viewInterrupted.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    server.stop();
    source.reset(); // no frame arrives after this
    viewApi.stopRecording();
    std::fprintf(stderr, "vyo: viewer stopped\n");
}
#endif

} // namespace

void runView(const ConnectionOptions& o, const ViewOptions& vo) {
    if (vo.port < 0 || vo.port > 65535) throw ArgumentError("--port must be 0 to 65535");
    if (!isIpAddress(vo.bind)) {
        throw ArgumentError("--bind: '" + vo.bind + "' is not an IP address (127.0.0.1 or ::1 serve this computer only)");
    }
    std::error_code ec;
    fs::create_directories(vo.out, ec);
    if (ec || !fs::is_directory(vo.out)) throw ToolError("--out: cannot create the directory " + vo.out);

    // A recording is read before anything listens: a file that cannot be played fails first.
    std::unique_ptr<VyoApi> playNet;
    std::optional<LoadedRecording> recording;
    if (!vo.play.empty()) {
        checkConnectionOptions(o, OptionUse::recording, false);
        playNet = std::make_unique<VyoApi>(LibraryKind::net, o.netLibrary);
        recording = loadRecording(vo.play, *playNet);
    }

    ViewServerOptions so;
    so.bind = vo.bind;
    so.port = static_cast<uint16_t>(vo.port);
    so.token = newToken();
    ViewApi* api = nullptr; // set before the server starts
    ViewServer server(so, assets(), [&api](const HttpRequest& r) { return api->handle(r); });
    // Listening already: a busy port fails before any camera is opened.
    const bool loopback = isLoopbackHost(vo.bind);
    if (!loopback) {
        std::fprintf(stderr, "vyo: warning: --bind %s lets other computers reach this viewer, which can change the "
                             "camera's settings and write files into %s; only the token in the URL keeps them out. "
                             "An SSH tunnel to 127.0.0.1 is safer.\n",
                     vo.bind.c_str(), vo.out.c_str());
    }

    if (recording) {
        runPlayView(vo, *playNet, std::move(*recording), server, so.token, api);
        return;
    }
    // Serialization (recording) is VyoNet's; a USB camera loads it beside VyoUsb.
    std::unique_ptr<VyoApi> netApi;
    if (libraryFor(o, false) == LibraryKind::usb) netApi = std::make_unique<VyoApi>(LibraryKind::net, o.netLibrary);
#if defined(VYO_TOOL_HAVE_DDS)
    if (!vo.dds.empty()) {
        runDdsView(o, vo, server, so.token, api);
        return;
    }
#endif
    OpenRequest req;
    req.frames = true;
    req.frameArrived = onViewFrame;
    Session session(o, req);
    ViewState state(session.api(), netApi ? *netApi : session.api(), server);
    ViewApi viewApi(&session, session.api(), state, vo);
    const std::string url = viewerUrl(vo, server, so.token);
    viewApi.infoJson = infoJson(session, url);
    api = &viewApi;
    viewState.store(&state);
    vyo::os::onInterrupt(onViewInterrupt);
    server.start();

    std::fprintf(stderr, "vyo: viewing %s; saves and recordings go to %s\n", session.description().c_str(),
                 fs::absolute(vo.out).lexically_normal().string().c_str());
    std::printf("open %s in a browser (Ctrl-C stops)\n", url.c_str());
    std::fflush(stdout);
    while (!viewInterrupted.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));

    // API calls in progress finish, then the camera stops calling back,
    // then the recording is closed complete.
    server.stop();
    session.close();
    viewState.store(nullptr);
    viewApi.stopRecording();
    std::fprintf(stderr, "vyo: viewer stopped\n");
}

} // namespace vyotool
