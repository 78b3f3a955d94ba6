// Commands that take frames: stream, grab, record and play.
#include "command_support.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "frame_files.h"
#include "stream_counters.h"

namespace vyotool {

namespace {

uint32_t crcOf(const std::vector<uint8_t>& bytes) {
    return static_cast<uint32_t>(crc32(0L, bytes.data(), static_cast<uInt>(bytes.size())));
}

// One line per recorded or played frame; record and play print the same
// line for the same frame, so the two can be compared.
void printFrameLine(std::size_t index, const VYO_Frame& f, const std::vector<uint8_t>& serialized) {
    std::printf("frame %zu: %s, %zu bytes, crc32 %08X\n", index, describeFrame(f).c_str(), serialized.size(),
                crcOf(serialized));
}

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
    FrameFiles files(out);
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
        std::snprintf(text, sizeof text, "the stream ended with no frame for %.0f s (--timeout %g s): the camera "
                      "stopped sending or is gone", stalled, timeout);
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
    FrameFiles files(out);
    OpenRequest req;
    req.frames = true;
    req.queue = true;
    Session s(o, req);
    const VyoApi& api = s.api();
    for (int i = 0; i < count; ++i) {
        VYO_Frame* frame = nullptr;
        const VYO_Status st = api.VYOgetFrame(s.handle(), &frame, 5000);
        if (st == VYO_StatusTimeOut && api.kind() == LibraryKind::net) {
            throw ToolError("VYOgetFrame: " + api.statusText(st) + "; " + noFramesError(s));
        }
        check(api, st, "VYOgetFrame");
        OwnedFrame owned(&api, frame);
        std::printf("frame %d: %s\n", i, describeFrame(*frame).c_str());
        char suffix[16] = "";
        if (count > 1) std::snprintf(suffix, sizeof suffix, "-%04d", i);
        files.write(api, frame, suffix);
    }
    files.finish();
}

void runRecord(const ConnectionOptions& o, const std::string& file, double seconds, bool force) {
    checkSeconds(seconds);
    checkConnectionOptions(o, OptionUse::camera, false);
    std::error_code ec;
    if (!force && std::filesystem::exists(file, ec)) {
        throw ToolError(file + " exists: give --force to replace it");
    }
    catchInterrupts();
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    if (!f) throw ToolError("cannot write " + file + ": " + std::strerror(errno));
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
            f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
            if (!f) throw ToolError("cannot write " + file);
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
    f.close();
    if (!f) throw ToolError("cannot write " + file);
    std::fflush(stdout);
    std::fprintf(stderr, "vyo: recorded %s into %s\n", count(index, "frame").c_str(), file.c_str());
    if (index == 0) throw ToolError(noFramesError(ls->session()));
}

namespace {

// --frames: "A:B", "A:", ":B" or "N", frame numbers from 0, both ends included.
struct FrameRange {
    std::size_t first = 0, last = SIZE_MAX;
    bool contains(std::size_t i) const { return i >= first && i <= last; }
};

FrameRange parseFrameRange(const std::string& text) {
    FrameRange r;
    if (text.empty()) return r;
    const auto colon = text.find(':');
    const std::string a = text.substr(0, colon), b = colon == std::string::npos ? a : text.substr(colon + 1);
    if (colon != std::string::npos && a.empty() && b.empty()) throw ArgumentError("--frames wants A:B, A:, :B or N");
    if (!a.empty()) r.first = parseU32(a, "--frames");
    if (!b.empty()) r.last = parseU32(b, "--frames");
    if (r.first > r.last) throw ArgumentError("--frames " + text + ": the first frame comes after the last");
    return r;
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
    FrameFiles files(out);
    const std::vector<uint8_t> bytes = readFile(file);
    if (bytes.empty()) throw ToolError(file + " is empty: no frames to play");
    VyoApi net(LibraryKind::net, o.netLibrary);
    std::size_t offset = 0, index = 0, chosen = 0;
    while (offset < bytes.size()) {
        VYO_Frame* frame = nullptr;
        const std::size_t left = bytes.size() - offset;
        uint32_t len = static_cast<uint32_t>(std::min<std::size_t>(left, 0xFFFFFFFFu));
        const VYO_Status st = net.VYOdeserializeFrame(&frame, bytes.data() + offset, &len);
        if (st != VYO_StatusOk) {
            if (offset == 0) throw ToolError(file + ": not a recording (it does not begin with a frame: " +
                                             net.statusText(st) + ")");
            throw ToolError(file + ": frame " + std::to_string(index) + " at byte " + std::to_string(offset) +
                            " cannot be read: " + net.statusText(st));
        }
        OwnedFrame owned(&net, frame);
        // Written out again, so the line shows what the played frame holds.
        printFrameLine(index, *frame, serialize(net, frame));
        if (range.contains(index)) {
            char suffix[24];
            std::snprintf(suffix, sizeof suffix, "-%04zu", index);
            files.write(net, frame, suffix);
            ++chosen;
        }
        offset += len;
        ++index;
    }
    std::fflush(stdout);
    std::fprintf(stderr, "vyo: played %s from %s\n", count(index, "frame").c_str(), file.c_str());
    if (out.any() && chosen == 0) {
        throw ToolError("--frames " + framesText + " chooses none of the " + count(index, "frame") + " of " + file);
    }
    files.finish();
}

} // namespace vyotool
