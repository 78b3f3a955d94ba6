// Commands that take frames: stream, grab, record and play.
#include "command_support.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <span>

#include "frame_files.h"
#include "recording_file.h"
#include "stream_counters.h"

namespace vyo::tool {

namespace {

// The sum starts from 0, zlib's initial value, so an empty buffer gives 00000000.
uint32_t crcOf(const std::vector<uint8_t>& bytes) {
    return static_cast<uint32_t>(crc32(0L, bytes.data(), static_cast<uInt>(bytes.size())));
}

// One line per recorded or played frame; record and play print the same
// line for the same frame, so the two can be compared.
void printFrameLine(std::size_t index, const VYO_Frame& f, const std::vector<uint8_t>& serialized) {
    std::printf("frame %zu: %s, %zu bytes, crc32 %08X\n", index, describeFrame(f).c_str(), serialized.size(),
                crcOf(serialized));
}

// Two calls are needed: the first gives the size to allocate, the second fills the buffer and may
// change len, so the vector is cut to the length reported last. Either failure throws through
// check().
std::vector<uint8_t> serialize(const VyoApi& net, const VYO_Frame* frame) {
    uint32_t len = 0;
    check(net, net.VYOgetSerializedLength(frame, &len), "VYOgetSerializedLength");
    std::vector<uint8_t> bytes(len);
    check(net, net.VYOserializeFrame(frame, bytes.data(), &len), "VYOserializeFrame");
    bytes.resize(len);
    return bytes;
}

} // namespace

void runStream(const ConnectionOptions& o, double seconds, double timeout, const OutputOptions& out) {
    checkSeconds(seconds);
    if (!(timeout > 0) || !std::isfinite(timeout)) throw ArgumentError("--timeout must be above 0 and finite");
    FrameFiles files(out, false);
    catchInterrupts();
    LiveSession ls(o, false, out.any(), nullptr);
    std::fprintf(stderr, "vyo: streaming from %s for %g s\n", ls.session().description().c_str(), seconds);
    // The tool's count and the library's are taken at one moment (the frame
    // callback counts under the same lock), and both start together, so that
    // `received` and `delivered` count the same frames. The library counts a
    // frame just before its callback, so they can still differ by a frame in
    // the callback at that moment; the line then says so.
    auto snapshot = [&] {
        std::lock_guard lock(ls.state().mutex);
        const FrameStats& stats = ls.state().stats;
        std::string library;
        VYO_StreamStatistics st;
        if (readStreamStatistics(ls.session().api(), ls.session().handle(), st)) {
            library = streamCountersLine(st, ls.session().api().kind() == LibraryKind::net);
            if (st.framesDelivered != stats.received)
                library += " (" + std::to_string(static_cast<long long>(st.framesDelivered - stats.received)) +
                           " in the frame callback as it was read)";
        }
        return std::make_pair(stats, library);
    };
    {
        std::lock_guard lock(ls.state().mutex);
        ls.session().api().VYOresetStreamStatistics(ls.session().handle());
        ls.state().stats = FrameStats(ls.state().stats.counterBits);
    }
    StatusLine line;
    runFor(seconds, line.period(), [&](double) {
        const auto [stats, library] = snapshot();
        line.show(stats, false, library);
    });
    const auto [total, finalCounters] = snapshot(); // while the handle is open
    line.show(total, true, finalCounters);
    ls.finish();
    if (!ls.state().error.empty()) throw ToolError(ls.state().error);
    if (total.received == 0) throw ToolError(noFramesError(ls.session()));
    // A camera that went away mid-stream must not look like a finished stream.
    if (const double stalled = line.secondsWithoutFrame(); stalled > timeout) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "the stream ended with no frame for %.0f s (--timeout %g s): the camera "
                      "stopped sending or is gone",
                      stalled, timeout);
        throw ToolError(text);
    }
    if (ls.state().latest) {
        files.write(ls.session().api(), ls.state().latest.get(), "");
        files.finish();
    }
    ls.release();
}

void runGrab(const ConnectionOptions& o, int count, const OutputOptions& out) {
    if (count < 1) throw ArgumentError("-n must be 1 or more");
    FrameFiles files(out, count > 1);
    OpenRequest req;
    req.frames = true;
    req.queue = true;
    catchInterrupts();
    Session s(o, req);
    const VyoApi& api = s.api();
    int taken = 0;
    for (; taken < count && !interrupted.load(); ++taken) {
        const int i = taken;
        VYO_Frame* frame = nullptr;
        // In short waits, so that Ctrl-C is seen while no frame comes; what
        // the library would have waited out in one 5 s call is waited out
        // here (VyoUsb tries again after any failure within its time-out).
        VYO_Status st = VYO_StatusTimeOut;
        auto waitOn = [&] { return st == VYO_StatusTimeOut || (api.kind() == LibraryKind::usb && st != VYO_StatusOk); };
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (waitOn() && Clock::now() < deadline && !interrupted.load()) {
            st = api.VYOgetFrame(s.handle(), &frame, 100);
        }
        if (st != VYO_StatusOk && interrupted.load()) break;
        if (st == VYO_StatusTimeOut && api.kind() == LibraryKind::net) {
            throw ToolError("VYOgetFrame: " + api.statusText(st) + "; " + noFramesError(s));
        }
        check(api, st, "VYOgetFrame");
        OwnedFrame owned(&api, frame);
        std::printf("frame %d: %s\n", i, describeFrame(*frame).c_str());
        std::fflush(stdout); // each frame's line as it is taken, also into a pipe
        char suffix[16] = "";
        if (count > 1) std::snprintf(suffix, sizeof suffix, "-%04d", i);
        files.write(api, frame, suffix);
    }
    // Ctrl-C: the frames taken keep their lines and files; the rest are missing.
    if (taken < count) {
        std::fflush(stdout);
        try {
            files.finish();
        } catch (const ToolError& e) { // said too, before the interruption
            std::fprintf(stderr, "vyo: %s\n", e.what());
        }
        throw ToolError("grab interrupted: " + vyo::tool::count(static_cast<std::size_t>(taken), "frame") + " of " +
                        std::to_string(count) + " taken");
    }
    files.finish();
}

void runRecord(const ConnectionOptions& o, const std::string& file, double seconds, bool force) {
    checkSeconds(seconds);
    checkConnectionOptions(o, OptionUse::camera, false);
    std::error_code ec;
    if (!force && std::filesystem::exists(file, ec)) throw ToolError(file + " exists: give --force to replace it");
    catchInterrupts();
    RecordingWriter f(file);
    if (!f.ok()) throw ToolError("cannot write " + file + ": " + std::strerror(errno));
    // Serialization is VyoNet's; a USB recording loads it beside VyoUsb.
    std::unique_ptr<VyoApi> netApi;
    if (libraryFor(o, false) == LibraryKind::usb) netApi = std::make_unique<VyoApi>(LibraryKind::net, o.netLibrary);
    auto ls = std::make_unique<LiveSession>(o, false, false, netApi.get(), true);
    const VyoApi& net = netApi ? *netApi : ls->session().api();
    std::fprintf(stderr, "vyo: recording %s from %s for %g s\n", file.c_str(), ls->session().description().c_str(),
                 seconds);
    std::size_t index = 0;
    auto drain = [&] {
        std::deque<std::vector<uint8_t>> batch;
        {
            std::lock_guard lock(ls->state().mutex);
            batch.swap(ls->state().serialized);
            if (!ls->state().error.empty()) throw ToolError(ls->state().error);
        }
        for (auto& bytes : batch) {
            if (!f.write(bytes)) throw ToolError("cannot write " + file);
            VYO_Frame* frame = nullptr;
            uint32_t len = static_cast<uint32_t>(bytes.size());
            check(net, net.VYOdeserializeFrame(&frame, bytes.data(), &len), "VYOdeserializeFrame");
            OwnedFrame owned(&net, frame);
            printFrameLine(index++, *frame, bytes);
        }
    };
    runFor(seconds, 0.1, [&](double) { drain(); });
    ls->finish();
    drain();
    if (!f.close()) throw ToolError("cannot write " + file);
    std::fflush(stdout);
    std::fprintf(stderr, "vyo: recorded %s into %s\n", count(index, "frame").c_str(), file.c_str());
    if (index == 0) throw ToolError(noFramesError(ls->session()));
}

namespace {

// --frames: "A:B", "A:", ":B" or "N", frame numbers from 0, both ends included.
struct FrameRange {
    // By default the range covers every index, which is what an empty --frames means.
    std::size_t first = 0, last = SIZE_MAX;
    bool contains(std::size_t i) const { return i >= first && i <= last; }
};

FrameRange parseFrameRange(const std::string& text) {
    FrameRange r;
    if (text.empty()) return r;
    const auto colon = text.find(':');
    // A lone number serves as both ends: "5" gives 5 to 5. "3:" leaves last at SIZE_MAX, ":7"
    // leaves first at 0, and ":" alone is refused.
    const std::string a = text.substr(0, colon), b = colon == std::string::npos ? a : text.substr(colon + 1);
    if (colon != std::string::npos && a.empty() && b.empty()) throw ArgumentError("--frames wants A:B, A:, :B or N");
    if (!a.empty()) r.first = parseU32(a, "--frames");
    if (!b.empty()) r.last = parseU32(b, "--frames");
    if (r.first > r.last) throw ArgumentError("--frames " + text + ": the first frame comes after the last");
    return r;
}

// Plays the frames of a recording in order: prints each frame's line, writes
// its files, and tells each frame that cannot be played on stderr as it
// comes; the count of those makes play fail at the end.
class Player {
public:
    Player(const std::string& file, const VyoApi& net, FrameFiles& files, FrameRange range)
        : file_(file), net_(net), files_(files), range_(range) {}

    // Plays one serialized frame of the file, which must fill `bytes` when
    // exact; on failure returns why, and used is what the frame claims.
    std::string play(std::size_t index, std::span<const uint8_t> bytes, bool exact, uint32_t& used) {
        VYO_Frame* frame = nullptr;
        used = static_cast<uint32_t>(std::min<std::size_t>(bytes.size(), 0xFFFFFFFFu));
        const VYO_Status st = net_.VYOdeserializeFrame(&frame, bytes.data(), &used);
        OwnedFrame owned(&net_, frame);
        lastStatus_ = st;
        if (st != VYO_StatusOk) return net_.statusText(st);
        if (exact && used != bytes.size()) return "its length disagrees with its record's";
        ++played_;
        // Written out again, so the line shows what the played frame holds.
        printFrameLine(index, *frame, serialize(net_, frame));
        if (range_.contains(index)) {
            char suffix[24];
            std::snprintf(suffix, sizeof suffix, "-%04zu", index);
            files_.write(net_, frame, suffix);
            ++chosen_;
        }
        return {};
    }
    // A frame that is not played: named on stderr, among the stdout lines.
    void lost(std::size_t index, std::size_t offset, const std::string& what) {
        ++lost_;
        std::fflush(stdout);
        std::fprintf(stderr, "vyo: %s: frame %zu at byte %zu %s: skipped\n", file_.c_str(), index, offset,
                     what.c_str());
    }
    std::size_t frames() const { return played_ + lost_; }
    std::size_t played() const { return played_; }
    std::size_t lostFrames() const { return lost_; }
    std::size_t chosen() const { return chosen_; }
    VYO_Status lastStatus() const { return lastStatus_; }

private:
    const std::string& file_;
    const VyoApi& net_;
    FrameFiles& files_;
    FrameRange range_;
    std::size_t played_ = 0, lost_ = 0, chosen_ = 0;
    VYO_Status lastStatus_ = VYO_StatusOk;
};

void playChecked(Player& player, std::span<const uint8_t> bytes) {
    RecordingReader reader(bytes);
    RecordEntry e;
    while (reader.next(e)) {
        uint32_t used = 0;
        switch (e.kind) {
        case RecordEntry::frame: {
            const std::string why = player.play(e.index, e.bytes, true, used);
            if (!why.empty()) player.lost(e.index, e.offset, "cannot be read (" + why + ")");
            break;
        }
        case RecordEntry::damaged:
            player.lost(e.index, e.offset,
                        e.lengthDamaged ? "is damaged (its record's length too: reading goes on at byte " +
                                              std::to_string(e.resumeAt) + ")"
                                        : "is damaged (its checksum does not match)");
            break;
        case RecordEntry::truncated:
            player.lost(e.index, e.offset,
                        "is truncated (" + std::to_string(bytes.size() - e.offset) + " bytes of its record left)");
            break;
        }
    }
}

// An older tool's recording: frames back to back, nothing to find damage by.
void playPlain(Player& player, std::span<const uint8_t> bytes) {
    std::size_t offset = 0, index = 0;
    while (offset < bytes.size()) {
        uint32_t used = 0;
        const std::string why = player.play(index, bytes.subspan(offset), false, used);
        if (!why.empty()) {
            // Too few bytes for what the frame's own fields claim: the file ends
            // inside it. Otherwise nothing tells where the next frame starts.
            if (player.lastStatus() == VYO_StatusRuntimeError) {
                player.lost(index, offset, "is truncated (" + std::to_string(bytes.size() - offset) + " bytes left)");
            } else {
                player.lost(index, offset, "cannot be read (" + why + "); the rest of the file is not read");
            }
            return;
        }
        offset += used;
        ++index;
    }
}

} // namespace

void runPlay(const ConnectionOptions& o, const std::string& file, const OutputOptions& out,
             const std::string& framesText) {
    checkConnectionOptions(o, OptionUse::recording, false);
    const FrameRange range = parseFrameRange(framesText);
    if (!framesText.empty() && !out.any()) {
        throw ArgumentError("--frames chooses the frames files are written for: give --png, --png16, --npy, "
                            "--ply or --pcd");
    }
    FrameFiles files(out, true);
    const std::vector<uint8_t> bytes = readFile(file);
    if (bytes.empty()) throw ToolError(file + " is empty: no frames to play");
    const RecordingFormat format = recordingFormat(bytes);
    if (format == RecordingFormat::newer)
        throw ToolError(file + " is a recording of a newer vyo: format version unknown");
    if (format == RecordingFormat::unknown) throw ToolError(file + ": not a recording");
    VyoApi net(LibraryKind::net, o.netLibrary);
    Player player(file, net, files, range);
    if (format == RecordingFormat::checked) {
        playChecked(player, bytes);
    } else {
        std::fprintf(stderr, "vyo: %s is an older recording without checksums: damage inside a frame goes unseen\n",
                     file.c_str());
        playPlain(player, bytes);
    }
    std::fflush(stdout);
    std::fprintf(stderr, "vyo: played %s from %s\n", count(player.played(), "frame").c_str(), file.c_str());
    if (player.lostFrames() != 0) {
        throw ToolError(file + ": " + count(player.lostFrames(), "frame") + " of " + std::to_string(player.frames()) +
                        " could not be played");
    }
    if (out.any() && player.chosen() == 0) {
        throw ToolError("--frames " + framesText + " chooses none of the " + count(player.frames(), "frame") + " of " +
                        file);
    }
    files.finish();
}

} // namespace vyo::tool
