/*
 * Loads a recording into memory and plays it on a thread. Loading test-reads the frames and keeps
 * only the offset, length and time stamp of those that pass; show() deserializes a frame again
 * when its turn comes. Requests reach the thread through shared state under mutex_: control()
 * changes the position or the playing flag and signals wake_, and run() compares wanted_ with
 * shown_ to see whether a frame is due for display. Showing happens with mutex_ released, and the
 * viewer's state has a mutex of its own.
 */
#include "view_playback.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <span>

#include "recording_file.h"

namespace vyo::tool {

namespace {

// The length and time stamp of the serialized frame at the start of
// `bytes`, or why it cannot be read.
std::string checkSerializedFrame(const VyoApi& net, std::span<const uint8_t> bytes, uint32_t& used, VYO_Status& st,
                                 uint32_t& timeStamp) {
    VYO_Frame* frame = nullptr;
    // The library takes a 32-bit length, so a larger rest of the file is capped and not wrapped.
    // On success the caller uses this value as the length of the frame.
    used = static_cast<uint32_t>(std::min<std::size_t>(bytes.size(), 0xFFFFFFFFu));
    st = net.VYOdeserializeFrame(&frame, bytes.data(), &used);
    OwnedFrame owned(&net, frame);
    // Success without a frame is turned into an error, as the time stamp is read through the
    // pointer below.
    if (st == VYO_StatusOk && frame == nullptr) st = VYO_StatusRuntimeError;
    if (st != VYO_StatusOk) return net.statusText(st);
    timeStamp = frame->timeStamp;
    return {};
}

} // namespace

LoadedRecording loadRecording(const std::string& file, const VyoApi& net) {
    LoadedRecording r;
    r.bytes = readFile(file);
    if (r.bytes.empty()) throw ToolError(file + " is empty: no frames to play");
    const RecordingFormat format = recordingFormat(r.bytes);
    if (format == RecordingFormat::newer)
        throw ToolError(file + " is a recording of a newer vyo: format version unknown");
    if (format == RecordingFormat::unknown) throw ToolError(file + ": not a recording");
    // Damage is reported and counted but does not end the load; only a recording without one
    // playable frame throws, further down.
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
                // The record and the frame inside it both state a length; a frame that reads well
                // but leaves bytes over is left out.
                if (why.empty() && used != e.bytes.size()) why = "its length disagrees with its record's";
                // The frame is kept as an offset into r.bytes and not as a pointer, so it stays
                // valid when the recording is moved into Playback.
                if (!why.empty()) skip(e.index, e.offset, "cannot be read (" + why + ")");
                else
                    r.frames.push_back({e.index, static_cast<std::size_t>(e.bytes.data() - r.bytes.data()),
                                        e.bytes.size(), timeStamp});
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
        // Here the only way to the next frame is the length of the one before: frames of 1000 and
        // 1200 bytes start at 0 and 1000, and the loop ends at 2200.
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
    // Playback relies on this: it starts at frame 0 and takes the frame count minus one as its
    // last position.
    if (r.frames.empty()) throw ToolError(file + ": no frame of it can be played");
    // Only the kept frames give stamps, in the same order, so that a position indexes both the
    // frames and their periods.
    std::vector<uint32_t> stamps;
    for (const PlayFrame& f : r.frames) stamps.push_back(f.timeStamp);
    r.pacing = playbackPacing(stamps);
    return r;
}

// Periods are in microseconds. The last one is left out because no frame follows it: three periods
// of 40000 give two steps in 80000, which is 25 frames per second. With fewer than two there is no
// step to measure, and the fixed period is used.
double framesPerSecond(const PlaybackPacing& p) {
    if (p.periods.size() < 2) return 1e6 / static_cast<double>(fixedPlaybackPeriod.count());
    double total = 0;
    for (std::size_t i = 0; i + 1 < p.periods.size(); ++i) total += static_cast<double>(p.periods[i].count());
    return static_cast<double>(p.periods.size() - 1) * 1e6 / total;
}

// The thread starts in the body, when the members it uses are initialized. It keeps using net and
// state, which are held by reference and must outlive this object. A single frame is shown but not
// played.
Playback::Playback(LoadedRecording recording, const VyoApi& net, ViewState& state)
    : rec_(std::move(recording)), net_(net), state_(state), playing_(rec_.frames.size() > 1) {
    thread_ = std::thread([this] { run(); });
}

// The flag is set under the mutex so that run() cannot miss it between testing its condition and
// going to sleep. The join has to come before the members are destroyed.
Playback::~Playback() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

std::size_t Playback::frames() const { return rec_.frames.size(); }

std::size_t Playback::skipped() const { return rec_.skipped; }

std::string Playback::json() {
    std::lock_guard lock(mutex_);
    return jsonLocked();
}

// Every check of a request comes before its first change of state, so a refused one leaves the
// playback as it was.
std::string Playback::control(const JsonValue& v) {
    const JsonValue* action = v.find("action");
    if (action == nullptr || action->kind != JsonValue::Kind::string) {
        throw ApiError(400, "action must be \"play\", \"pause\", \"step\" or \"seek\"");
    }
    const auto last = static_cast<int64_t>(rec_.frames.size()) - 1;
    // A missing member fails like one of the wrong type. The range is tested before the cast,
    // since converting a double that does not fit an int64_t is undefined.
    auto whole = [](const JsonValue* n, const char* what, int64_t low, int64_t high) {
        if (n == nullptr || n->kind != JsonValue::Kind::number || n->number != std::floor(n->number) ||
            n->number < static_cast<double>(low) || n->number > static_cast<double>(high)) {
            throw ApiError(400, std::string(what) + " must be a whole number from " + std::to_string(low) + " to " +
                                    std::to_string(high));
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
        // Play restarts only when stopped on the last frame; anywhere else it goes on from the
        // current position.
        if (!playing_ && static_cast<int64_t>(position_) == last && last > 0) moveTo(0); // again from the start
        playing_ = last > 0;
    } else if (action->text == "pause") {
        keys({"action"});
        playing_ = false;
    } else if (action->text == "step") {
        keys({"action", "by"});
        const JsonValue* by = v.find("by");
        // The bounds reach from any frame past both ends yet keep the sum small. With 10 frames,
        // by runs from -10 to 10, and 10 from position 7 gives 17, which is clamped to 9.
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

// Expects mutex_ to be held; control() calls it while holding the lock, which json() could not
// take a second time. Position counts playable frames and index counts those in the file: if only
// frame 2 was left out, position 2 has index 3.
std::string Playback::jsonLocked() const {
    return JsonObject()
        .add("frames", static_cast<uint64_t>(rec_.frames.size()))
        .add("position", static_cast<uint64_t>(position_))
        .add("index", static_cast<uint64_t>(rec_.frames[position_].index))
        .add("playing", playing_)
        .add("skipped", static_cast<uint64_t>(rec_.skipped))
        .str();
}

// Expects mutex_ to be held. wanted_ counts moves, so several made before the thread wakes lead to
// one display, of the latest position.
void Playback::moveTo(std::size_t position) {
    position_ = position;
    ++wanted_; // shown again even where it is the frame on screen: the page asked for it
}

void Playback::run() {
    std::unique_lock lock(mutex_);
    auto due = Clock::now();
    while (!ending_) {
        if (shown_ != wanted_) {
            // Position and count are copied before unlocking. A move made during show() raises
            // wanted_ again, so the next pass sees the difference and shows that frame too.
            const std::size_t position = position_;
            shown_ = wanted_;
            // Reading a frame may take a while, and the page's requests need this mutex.
            lock.unlock();
            show(position);
            lock.lock();
            // Uses the copied position, as control() may have moved position_ in the meantime. The
            // period runs from the end of show().
            due = Clock::now() + rec_.pacing.periods[position];
        } else if (playing_) {
            // True means that a request or the end cut the wait short, so the loop looks at the
            // state afresh; false means that the period ran out and the next frame is due.
            if (wake_.wait_until(lock, due, [&] { return ending_ || shown_ != wanted_ || !playing_; })) continue;
            moveTo(position_ + 1);
            if (position_ + 1 >= rec_.frames.size()) playing_ = false; // stays on the last frame
        } else {
            // While paused there is no deadline; the thread sleeps until a move, a play request or
            // the end.
            wake_.wait(lock, [&] { return ending_ || shown_ != wanted_ || playing_; });
        }
    }
}

void Playback::show(std::size_t position) {
    const PlayFrame& f = rec_.frames[position];
    // Counter gaps count where frames are played in order only, so they
    // are the recording's own (frames the camera or the file lost).
    if (position != shownPosition_ + 1) {
        // The first frame comes here as well: shownPosition_ starts one below the largest value,
        // so adding 1 does not wrap to 0. So does a frame shown twice in a row.
        std::lock_guard lock(state_.mutex);
        state_.stats.resync();
    }
    shownPosition_ = position;
    VYO_Frame* frame = nullptr;
    // Nothing is lost in this cast: loading accepted the frame with a length that came from a
    // 32-bit value.
    uint32_t used = static_cast<uint32_t>(f.length);
    const VYO_Status st = net_.VYOdeserializeFrame(&frame, rec_.bytes.data() + f.offset, &used);
    OwnedFrame owned(&net_, frame);
    // An exception that left the thread's function would end the whole program, so it is turned
    // into an error text in the viewer's state.
    try {
        if (st != VYO_StatusOk || frame == nullptr) {
            throw std::runtime_error("frame " + std::to_string(f.index) + " cannot be read: " + net_.statusText(st));
        }
        takeViewFrame(state_, *frame);
    } catch (const std::exception& e) {
        std::lock_guard lock(state_.mutex);
        // An error already there is kept, so a run of bad frames does not replace the first
        // message.
        if (state_.error.empty()) state_.error = e.what();
    }
}

} // namespace vyo::tool
