/*
 * Runs the tool's commands, from a simulated camera and register access to streaming, recording,
 * playback and flashing. A command checks its arguments first, then opens a Session or loads a
 * library, and reports failure by throwing. Streaming and recording get frames on a library
 * thread: onFrame finds the LiveFrames through `live` and fills it under its mutex, while the
 * command's thread reads it from runFor's ticks. Grabbing and information take frames from the
 * library's queue instead. The handle must close before that state goes, and frames must be freed
 * before their library is unloaded.
 */
#include "commands.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "frame_files.h"
#include "frame_stats.h"
#include "stream_counters.h"
#include "os_process.h"

namespace vyotool {

namespace {

using Clock = std::chrono::steady_clock;

// A frame the tool owns, released through the library that made it.
class OwnedFrame {
public:
    OwnedFrame() = default;
    // Takes over the frame, which may be null. The api table is only pointed to, so it has to
    // outlive this object.
    OwnedFrame(const VyoApi* api, VYO_Frame* frame) : api_(api), frame_(frame) {}
    // The source is emptied so that only one object frees the frame. Declaring the moves also
    // removes the copy operations, which would free it twice.
    OwnedFrame(OwnedFrame&& o) noexcept : api_(o.api_), frame_(o.frame_) { o.frame_ = nullptr; }
    OwnedFrame& operator=(OwnedFrame&& o) noexcept {
        // Without this test a self-move would free the frame and then keep the dead pointer.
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
    // Lends the pointer; it is dead once this object is reset, assigned to or destroyed.
    VYO_Frame* get() const { return frame_; }
    explicit operator bool() const { return frame_ != nullptr; }

private:
    const VyoApi* api_ = nullptr;
    VYO_Frame* frame_ = nullptr;
};

// Set while a command waits: Ctrl-C ends a stream or recording early and
// still writes what it has.
std::atomic<bool> interrupted{false};
// Only sets the flag. The waiting loops poll it and leave by their normal path, so files are still
// closed and handles released. Nothing here clears it, so a Ctrl-C that comes before the wait
// starts ends the wait at its first test.
void onInterrupt() { interrupted.store(true); }

void catchInterrupts() { vyo::os::onInterrupt(onInterrupt); }

// `width` is the least number of digits, filled with zeros: hex(4, 4) gives "0x0004", while hex(4)
// gives "0x4". Eight digits, the prefix and the terminator fit the buffer.
std::string hex(uint32_t v, int width = 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%0*X", width, v);
    return buf;
}

// The frame mode an Ethernet camera's mode register (0x0004) selects, by
// VYOsetFrameMode's numbers.
std::string frameModeText(uint32_t modeRegister) {
    // The mask keeps bits 3 to 10, so the other bits do not disturb the match: a register of
    // 0x0013 leaves 0x010, which is mode 5. The field is not the mode number itself, as 5 is
    // stored as 2. An unlisted field is printed shifted down, so 0x0008 shows as 0x1.
    switch (modeRegister & 0x07F8) {
    case 0x000: return "1";
    case 0x018: return "3";
    case 0x020: return "4";
    case 0x010: return "5";
    case 0x038: return "7";
    default: return "none of 1, 3, 4, 5, 7 (mode field " + hex((modeRegister & 0x07F8) >> 3) + ")";
    }
}

// "1 frame", "2 frames".
std::string count(std::size_t n, const char* noun) {
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

// Seconds to stream or record: above 0, and an end that comes.
void checkSeconds(double seconds) {
    // Written as a negation so that NaN, which fails every ordered comparison, is refused as well.
    // An infinite duration would pass this half and is stopped by isfinite.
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

// State the frame callback shares with the command's thread.
struct LiveFrames {
    // Holds a reference to the session's api table, so this state must be destroyed before the
    // Session.
    LiveFrames(const VyoApi& a, LibraryKind kind) : api(a), stats(kind == LibraryKind::net ? 16 : 32) {}
    const VyoApi& api;
    const VyoApi* serializer = nullptr; // record: VyoNet's serialization
    // This flag and `serializer` are read by the callback without the lock. They must be set
    // before the state is published in `live` and left alone afterwards.
    bool keepLatest = false;
    // Guards stats, latest, serialized and error, which the callback writes while the command's
    // thread reads them.
    std::mutex mutex;
    FrameStats stats;
    OwnedFrame latest;
    // Grows by one entry for each frame serialized and is emptied only by the recording command,
    // so that command has to drain it regularly.
    std::deque<std::vector<uint8_t>> serialized;
    std::string error;
};
// The callback gets a handle and a frame but no context pointer, so its state is found here. That
// allows one live session at a time.
std::atomic<LiveFrames*> live{nullptr};

// Runs on a library thread with a lent frame: copy what is kept, never keep
// the frame itself, never throw.
void takeFrame(LiveFrames* l, VYO_Frame* frame);

void VYO_CALL onFrame(VYO_Handle, VYO_Frame* frame) {
    // Loaded once into a local, so the null test and the later use see the same pointer even if
    // another thread detaches the state in between.
    LiveFrames* l = live.load();
    if (l == nullptr || frame == nullptr) return;
    try {
        takeFrame(l, frame);
    } catch (const std::exception& e) { // nothing may unwind into the library's thread
        std::lock_guard lock(l->mutex);
        // The first message is kept, because later ones may be mere consequences of it.
        if (l->error.empty()) l->error = e.what();
    }
}

void takeFrame(LiveFrames* l, VYO_Frame* frame) {
    std::vector<uint8_t> bytes;
    VYO_Frame* copy = nullptr;
    std::string error;
    // Serializing and cloning happen before the lock is taken, on local variables. The command's
    // thread can then read the statistics without waiting for a whole frame to be copied.
    if (l->serializer != nullptr) {
        uint32_t len = 0;
        if (l->serializer->VYOgetSerializedLength(frame, &len) == VYO_StatusOk) {
            bytes.resize(len);
            if (l->serializer->VYOserializeFrame(frame, bytes.data(), &len) != VYO_StatusOk) error = "VYOserializeFrame failed";
            // The call may report fewer bytes than first announced; trimming keeps unused tail
            // bytes out of the recording.
            bytes.resize(len);
        } else {
            error = "VYOgetSerializedLength failed";
        }
    }
    // A failed clone is not an error: `latest` then keeps the previous frame.
    if (l->keepLatest && l->api.VYOcloneFrame(frame, &copy) != VYO_StatusOk) copy = nullptr;
    std::lock_guard lock(l->mutex);
    // Counts the frame even when serializing or cloning it failed, so the statistics describe what
    // arrived, not what was kept.
    l->stats.add(frame->frameCounter);
    // Move assignment frees the frame held until now, so memory stays at one clone however long
    // the stream runs.
    if (copy != nullptr) l->latest = OwnedFrame(&l->api, copy);
    if (!bytes.empty()) l->serialized.push_back(std::move(bytes));
    if (!error.empty() && l->error.empty()) l->error = error;
}

// The status line: rewritten in place on a terminal, one line per second
// otherwise (logs, tests).
class StatusLine {
public:
    StatusLine() : tty_(vyo::os::stdoutIsTerminal()) {}
    // library: the library's own counters, appended when there are any.
    void show(const FrameStats& s, double seconds, bool final, const std::string& library = {}) {
        // An average since the start, not the current rate: 90 frames after 3 seconds give 30.0.
        // Zero seconds give 0.0 instead of a division by zero.
        const double rate = seconds > 0 ? static_cast<double>(s.received) / seconds : 0.0;
        char line[200];
        std::snprintf(line, sizeof line, "%6.1f frames/s | received %llu | missed %llu (frame-counter gaps) | last counter %u",
                      rate, static_cast<unsigned long long>(s.received), static_cast<unsigned long long>(s.missed), s.last);
        // The library's text is joined as a string, so the fixed buffer above does not limit its
        // length.
        const std::string text = library.empty() ? std::string(line) : std::string(line) + " | " + library;
        if (tty_) {
            // The carriage return goes back to the start of the line, and the escape sequence
            // erases what a longer earlier text left behind. Only the final call ends the line, so
            // whatever prints next starts on a fresh one.
            std::printf("\r%s\033[K%s", text.c_str(), final ? "\n" : "");
        } else {
            std::printf("%s\n", text.c_str());
        }
        // Without a newline a terminal's buffered output could stay invisible until much later.
        std::fflush(stdout);
    }
    // Meant as runFor's period: five updates a second where the line is rewritten, one a second
    // where each update adds a line to a log.
    double period() const { return tty_ ? 0.2 : 1.0; }

private:
    bool tty_;
};

// Waits `seconds` (or until Ctrl-C), calling tick about every `period`.
template <typename Tick>
void runFor(double seconds, double period, Tick tick) {
    // The steady clock does not jump when the system time is set, so the wait keeps its length.
    const auto start = Clock::now();
    auto next = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(period));
    while (!interrupted.load()) {
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        // Tested before the tick, so a tick due just at the end is left out. Callers therefore do
        // their last output or drain themselves after this returns.
        if (elapsed >= seconds) break;
        if (Clock::now() >= next) {
            tick(elapsed);
            // Moves on from the planned time, not from now, so delays do not add up: with a period
            // of 0.2 the ticks stay due at 0.2, 0.4, 0.6. After a slow tick, missed ones follow on
            // the next rounds.
            next += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(period));
        }
        // The short sleep bounds how late the end, a tick or Ctrl-C is noticed, apart from time
        // spent in the tick itself.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The usual cause over Ethernet: the camera streams to a target other than
// the --data address the tool listens on.
std::string noFramesError(Session& s) {
    // Only the Ethernet library has a data target to name. The session is asked for its kind, so
    // it must still exist when this is called.
    if (s.api().kind() != LibraryKind::net) return "no frames arrived";
    return "no frames arrived: the camera sends them to its data target (`vyo info` shows it), which must match --data";
}

std::vector<uint8_t> readFile(const std::string& path) {
    // Binary mode keeps every byte as it is; text mode on Windows would change line ends and
    // damage frames or firmware images.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ToolError("cannot read " + path + ": " + std::strerror(errno));
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

uint32_t crcOf(const std::vector<uint8_t>& bytes) {
    // Zero is zlib's starting value for a new checksum, so equal bytes give equal numbers in
    // separate runs of the tool.
    return static_cast<uint32_t>(crc32(0L, bytes.data(), static_cast<uInt>(bytes.size())));
}

// One line per recorded or played frame; record and play print the same
// line for the same frame, so the two can be compared.
void printFrameLine(std::size_t index, const VYO_Frame& f, const std::vector<uint8_t>& serialized) {
    std::printf("frame %zu: %s, %zu bytes, crc32 %08X\n", index, describeFrame(f).c_str(), serialized.size(),
                crcOf(serialized));
}

// The first call gives the size to allocate. The second writes the bytes and updates `len`, to
// which the buffer is then trimmed. Unlike takeFrame, this runs on the command's thread, so it can
// report failure through check.
std::vector<uint8_t> serialize(const VyoApi& net, const VYO_Frame* frame) {
    uint32_t len = 0;
    check(net, net.VYOgetSerializedLength(frame, &len), "VYOgetSerializedLength");
    std::vector<uint8_t> bytes(len);
    check(net, net.VYOserializeFrame(frame, bytes.data(), &len), "VYOserializeFrame");
    bytes.resize(len);
    return bytes;
}

// Flash progress: a bar rewritten in place on a terminal, a line per step otherwise.
std::atomic<bool> progressTty{false};
// -1 matches no percentage a uint8_t can hold, so the first step is shown even when it is 0. Each
// update resets it before it starts.
std::atomic<int> lastPercent{-1};
// The progress callback has no context argument, so the table that turns a status into text is
// passed here. It is set just for the duration of an update; when null, the plain number is
// printed.
std::atomic<const VyoApi*> progressApi{nullptr};
void VYO_CALL onProgress(VYO_Status status, uint8_t percentage) {
    if (status != VYO_StatusOk) {
        const VyoApi* api = progressApi.load();
        const std::string text = api ? api->statusText(status) : std::to_string(status);
        // On a terminal the bar was left without a line end, so the message first moves to a new
        // line.
        std::printf("%sflash failed at %u%%: %s\n", progressTty ? "\n" : "", percentage, text.c_str());
        std::fflush(stdout);
        return;
    }
    // exchange stores the new value and returns the old one in a single step, so a percentage
    // reported repeatedly is drawn once.
    if (percentage == lastPercent.exchange(percentage)) return;
    // One cell for each 5 percent: 47 gives 9 filled cells and 11 blank ones. The precisions in
    // the format cut both from 20-character strings, so the bar keeps its width.
    const int filled = percentage / 5;
    std::printf("%s[%.*s%.*s] %3u%%%s", progressTty ? "\r" : "", filled, "####################", 20 - filled,
                "                    ", percentage, progressTty ? "" : "\n");
    std::fflush(stdout);
}

double parseDouble(const std::string& text, const std::string& what) {
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an older ERANGE
    // would make a good number look bad.
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    // The end pointer must reach the end of the text, which refuses "12abc". ERANGE refuses
    // "1e999", and isfinite refuses "inf" and "nan", which strtod does accept.
    if (text.empty() || end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(v)) {
        throw ArgumentError(what + ": '" + text + "' is not a number");
    }
    return v;
}

// Commands that change the camera: on a built-in simulator, which lives for
// one command only, the change is gone when the command ends.
const OpenRequest changing{.changesCamera = true};

} // namespace

// Turns the options into settings, starts the simulated camera, prints a command line that
// connects to it, and then sleeps until Ctrl-C. The camera lives in a local variable, so returning
// from here ends it.
void runSimNet(const ConnectionOptions& conn, const SimNetOptions& so) {
    checkConnectionOptions(conn, OptionUse::simulator, false);
    NetSimSettings s;
    s.bindAddress = so.bind;
    s.tcpPort = so.tcpPort;
    s.udpPort = so.udpPort;
    s.tcpEnabled = !so.noTcp;
    s.udpEnabled = !so.noUdp;
    if (so.noTcp && so.noUdp) throw ArgumentError("--no-tcp and --no-udp leave the camera without a control channel");
    // The bind option has no port, so a dummy one is added to satisfy the parser. The result is
    // dropped: the call is there to refuse a bad address early.
    parseHostPort(so.bind + ":1", "--bind");
    if (!so.deviceType.empty()) s.deviceType = parseU16(so.deviceType, "--device-type");
    if (!so.firmware.empty()) s.firmwareVersion = parseU16(so.firmware, "--firmware");
    if (!so.size.empty()) {
        const auto x = so.size.find('x');
        // Without an 'x' both sizes become 0 and fail the range test below, so "320" gets the same
        // message as a size out of range. "320x240" gives 320 and 240.
        const uint32_t w = x == std::string::npos ? 0 : parseU32(so.size.substr(0, x), "--size");
        const uint32_t h = x == std::string::npos ? 0 : parseU32(so.size.substr(x + 1), "--size");
        if (w < 160 || h < 120 || w > 640 || h > 480) {
            throw ArgumentError("--size wants WxH between 160x120 and 640x480, got '" + so.size + "'");
        }
        // The range test has already held both sizes to 640 and 480, so narrowing to 16 bits loses
        // nothing.
        s.width = static_cast<uint16_t>(w);
        s.height = static_cast<uint16_t>(h);
    }
    s.packetPayload = so.packet;
    s.crc = !so.noCrc;
    // Without --data the stream goes to a free port here, so the line
    // printed below works as it stands.
    const std::string data = so.data.empty() ? "127.0.0.1:" + std::to_string(freeLoopbackUdpPort()) : so.data;
    const HostPort hp = parseHostPort(data, "--data");
    // Splits at the last colon to get the address text; the port comes from the parsed form.
    s.dataAddress = data.substr(0, data.rfind(':'));
    s.dataPort = hp.port;
    s.frameMode = so.mode;
    s.fps = so.fps;
    s.serialNumber = so.serial;
    s.dropShare = so.drop;
    s.linkBitsPerSecond = so.linkRate;
    // Installed before the camera starts, so a Ctrl-C during startup is seen by the first test of
    // the waiting loop.
    catchInterrupts();
    NetSimHost sim(s);
    auto port = [](bool on, uint16_t p) { return on ? std::to_string(p) : std::string("off"); };
    std::printf("simulated Ethernet camera on %s: TCP control port %s, UDP control port %s%s\n", so.bind.c_str(),
                port(!so.noTcp, sim.tcpPort()).c_str(), port(!so.noUdp, sim.udpPort()).c_str(),
                sim.streamDescription().c_str());
    // A camera listening on every address is reached here through loopback.
    const std::string host = so.bind == "0.0.0.0" ? "127.0.0.1" : so.bind;
    // TCP is offered whenever it is on. Otherwise the line uses UDP, which also needs a local port
    // to receive on.
    const std::string control =
        so.noTcp ? "--udp-control " + host + ":" + std::to_string(sim.udpPort()) + " --udp-local 127.0.0.1:" +
                       std::to_string(freeLoopbackUdpPort())
                 : "--tcp " + host + ":" + std::to_string(sim.tcpPort());
    std::printf("connect with: vyo %s --data %s stream\n", control.c_str(), data.c_str());
    std::printf("Ctrl-C stops the camera\n");
    // Into a pipe or file stdout is buffered in blocks, and the loop below may run for hours.
    // Flushing lets a script read the connection line at once.
    std::fflush(stdout);
    while (!interrupted.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

namespace {

// The frame mode and the image a frame of it brings: the Ethernet camera's
// mode register names the mode; a frame (from the built-in camera, a camera
// streaming to --data, or the Q410) shows the channels and their size.
void showFrameInfo(Session& s, const ConnectionOptions& o, bool frames) {
    VyoApi& api = s.api();
    if (api.kind() == LibraryKind::net) {
        uint32_t mode = 0;
        const VYO_Status st = api.VYOreadRegister(s.handle(), 0x0004, &mode, nullptr);
        const std::string text = st == VYO_StatusOk ? frameModeText(mode) : "(" + api.statusText(st) + ")";
        std::printf("frame mode      %s\n", text.c_str());
    } else {
        const std::string text = o.frameMode >= 0 ? std::to_string(o.frameMode) : "the camera's (--frame-mode sets one)";
        std::printf("frame mode      %s\n", text.c_str());
    }
    // `frames` must be true only when the session was opened with frames and a queue, since the
    // image is taken from that queue.
    if (!frames) {
        std::printf("image           (give --data to see a frame)\n");
        return;
    }
    VYO_Frame* frame = nullptr;
    const VYO_Status st = api.VYOgetFrame(s.handle(), &frame, 2000);
    if (st != VYO_StatusOk) {
        std::printf("image           (no frame within 2 s: %s)\n", api.statusText(st).c_str());
        return;
    }
    // From here each way out frees the frame. `frame` may still be read until the function ends.
    OwnedFrame owned(&api, frame);
    std::string channels;
    uint16_t w = 0, h = 0;
    for (int i = 0; i < frame->channelCount; ++i) {
        const VYO_Channel* c = frame->channels[i];
        channels += std::string(channels.empty() ? "" : ", ") + channelName(c->id);
        // The size comes from the first channel with a width other than 0; later channels add only
        // their names.
        if (w == 0) w = c->xRes, h = c->yRes;
    }
    std::printf("image size      %ux%u\n", w, h);
    std::printf("channels        %s\n", channels.c_str());
}

// `vyo info` for a streaming camera: the stream's counters over a second in
// which the tool takes every frame, as an application would (frames left in
// the queue would count as dropped by the queue).
void printStreamCounters(Session& s) {
    const VyoApi& api = s.api();
    if (api.VYOresetStreamStatistics(s.handle()) != VYO_StatusOk) return;
    const auto end = Clock::now() + std::chrono::seconds(1);
    while (Clock::now() < end) {
        VYO_Frame* frame = nullptr;
        // The short timeout lets the loop look at the clock even when no frames come; a timeout
        // just starts another round, so the second may run over by up to about 100 ms.
        if (api.VYOgetFrame(s.handle(), &frame, 100) == VYO_StatusOk) {
            // Freed at the end of this block. The frame is taken only to keep the queue moving.
            OwnedFrame owned(&api, frame);
        }
    }
    VYO_StreamStatistics st;
    if (!readStreamStatistics(api, s.handle(), st)) return;
    std::printf("stream (1 s)\n");
    for (const auto& [label, value] : streamCounterTable(st, api.kind() == LibraryKind::net))
        std::printf("  %-18s%llu\n", label.c_str(), static_cast<unsigned long long>(value));
}

} // namespace

// Prints the library, the device, the settings, one frame and the stream counters, in that order.
// Library and device calls must succeed, while a setting that cannot be read shows its status in
// parentheses and the listing goes on.
void runInfo(const ConnectionOptions& o) {
    OpenRequest request;
    // A frame shows the image size, where one can come without a --data the user did not give.
    request.frames = libraryFor(o, false) == LibraryKind::usb || !namesNetCamera(o) || !o.data.empty();
    // The image and the counters below are fetched with VYOgetFrame, which takes from the queue,
    // so the two requests go together.
    request.queue = request.frames;
    Session s(o, request);
    VyoApi& api = s.api();
    uint32_t major = 0, minor = 0, nonFunc = 0;
    char built[64] = {};
    uint16_t types[16] = {};
    // Goes in as the room in `types` and comes back as the number of types; the loop below still
    // stops at 16, so it cannot run past the array.
    uint32_t typeCount = 16;
    check(api, api.VYOgetVersion(&major, &minor, &nonFunc, built, sizeof built, types, &typeCount), "VYOgetVersion");
    std::printf("connected to    %s\n", s.description().c_str());
    std::printf("library         %s %u.%u.%u (built %s)\n", api.name().c_str(), major, minor, nonFunc, built);
    std::string typeList;
    for (uint32_t i = 0; i < typeCount && i < 16; ++i) typeList += (i ? " " : "") + hex(types[i], 4);
    std::printf("device types    %s\n", typeList.c_str());

    VYO_DeviceInfo* info = nullptr;
    check(api, api.VYOgetDeviceInfo(s.handle(), &info), "VYOgetDeviceInfo");
    std::printf("device type     %s\n", hex(info->deviceType, 4).c_str());
    std::printf("order number    %s\n", info->productOrderNumber ? info->productOrderNumber : "(unknown)");
    std::printf("serial number   %u\n", info->serialNumber);
    std::printf("firmware        %u.%u.%u\n", info->firmwareVersionMajor, info->firmwareVersionMinor,
                info->firmwareVersionNonFunc);
    auto address = [](const uint8_t* a, uint32_t len) {
        // A missing address, or one under four bytes, shows as "-" and is not read.
        if (a == nullptr || len < 4) return std::string("-");
        return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
    };
    if (api.kind() == LibraryKind::net) {
        std::printf("camera address  %s\n", address(info->netAddress1, info->netAddress1Len).c_str());
        std::printf("subnet mask     %s\n", address(info->netAddress2, info->netAddress2Len).c_str());
        // What the camera reports of itself (after restore-defaults possibly
        // not the ports in use), apart from what this connection uses.
        std::printf("control ports   TCP %u, UDP %u (as the camera reports them)\n", info->netPort1, info->netPort2);
        std::printf("data target     %s:%u (as the camera reports it)\n",
                    address(info->netAddress3, info->netAddress3Len).c_str(), info->netPort3);
        std::printf("this connection %s\n", s.connectionText().c_str());
    }
    // The strings and addresses printed above are reached through `info`, so it is freed only
    // after their last use.
    api.VYOfreeDeviceInfo(info);

    uint32_t it = 0, mf = 0;
    float fr = 0, go = 0;
    // Takes the status together with the ready-made text. The text is built even after a failed
    // read, but then the status is printed instead of it.
    auto show = [&](const char* label, VYO_Status st, const std::string& value) {
        std::printf("%-16s%s\n", label, st == VYO_StatusOk ? value.c_str() : ("(" + api.statusText(st) + ")").c_str());
    };
    VYO_Status st = api.VYOgetIntegrationTime(s.handle(), &it);
    show("integration     ", st, std::to_string(it));
    auto number = [](double v) {
        char buf[32];
        // %g drops needless zeros: 40 prints as "40", where std::to_string would give "40.000000".
        std::snprintf(buf, sizeof buf, "%g", v);
        return std::string(buf);
    };
    st = api.VYOgetFrameRate(s.handle(), &fr);
    show("frame rate      ", st, number(fr) + " frames/s");
    if (api.kind() == LibraryKind::net) {
        st = api.VYOgetModulationFrequency(s.handle(), &mf);
        show("modulation      ", st, std::to_string(mf) + " Hz");
    }
    st = api.VYOgetGlobalOffset(s.handle(), &go);
    show("global offset   ", st, number(go));
    std::printf("connected       %s\n", api.VYOisConnected(s.handle()) ? "yes" : "no");
    showFrameInfo(s, o, request.frames);
    // Runs last because it takes about a second and resets the stream's counters.
    if (request.frames) printStreamCounters(s);
}

namespace {
std::atomic<const VyoApi*> discoveryApi{nullptr};
std::atomic<int> discovered{0};
void VYO_CALL onDeviceFound(VYO_DeviceInfo* info) {
    if (info == nullptr) return;
    // The atomic increment returns the new value, so numbering starts at 1 and stays unique even
    // if callbacks overlap.
    const int n = ++discovered;
    std::printf("camera %d: device type %s, order number %s, serial number %u, firmware %u.%u.%u\n", n,
                hex(info->deviceType, 4).c_str(), info->productOrderNumber ? info->productOrderNumber : "(unknown)",
                info->serialNumber, info->firmwareVersionMajor, info->firmwareVersionMinor, info->firmwareVersionNonFunc);
}
} // namespace

void runDiscover(const ConnectionOptions& o) {
    checkConnectionOptions(o, OptionUse::discovery, true);
    std::unique_ptr<UsbSimHost> sim;
    // Built-in cameras stand in unless --usb is given. The host is declared before the library and
    // so is destroyed after it: the library is gone before its simulated cameras are.
    if (!o.usb) sim = std::make_unique<UsbSimHost>(o.simCameras, o.usbSimLibrary);
    VyoApi api(LibraryKind::usb, o.usbLibrary);
    discoveryApi.store(&api);
    // Reset first, because the callback adds to this counter and the total below is read from it.
    discovered.store(0);
    const VYO_Status st = api.VYOstartDiscovery(nullptr, onDeviceFound);
    discoveryApi.store(nullptr);
    check(api, st, "VYOstartDiscovery");
    std::printf("%s found\n", count(static_cast<std::size_t>(discovered.load()), "camera").c_str());
}

void runRegRead(const ConnectionOptions& o, const std::string& addressText, const std::string& countText) {
    const uint32_t address = parseU32(addressText, "register address");
    const uint32_t count = countText.empty() ? 1 : parseU32(countText, "register count");
    if (count == 0 || count > 4096) throw ArgumentError("register count must be 1 to 4096");
    // Tests the last register, not the one after it: 0xFFFE with a count of 2 ends at 0xFFFF and
    // passes, with 3 it is refused. The sum is made in 64 bits, since a large address would wrap
    // in 32 and seem small.
    if (libraryFor(o, false) == LibraryKind::net && uint64_t{address} + count - 1 > 0xFFFF) {
        throw ArgumentError("Ethernet registers end at 0xFFFF");
    }
    Session s(o, {});
    std::vector<uint32_t> values(count);
    // Passes the number wanted and brings back the number answered.
    uint32_t done = count;
    const VYO_Status st = s.api().VYOreadRegister(s.handle(), address, values.data(), &done);
    for (uint32_t i = 0; i < done && i < count; ++i) {
        std::printf("%s = %u (%s)\n", hex(address + i, 4).c_str(), values[i], hex(values[i]).c_str());
    }
    check(s.api(), st, "VYOreadRegister");
    // The status alone does not tell whether all registers came, so a short answer is turned into
    // an error after the values received were printed.
    if (done < count) throw ToolError("the camera answered " + std::to_string(done) + " of " + std::to_string(count) + " registers");
}

void runRegWrite(const ConnectionOptions& o, const std::string& addressText, const std::vector<std::string>& valueTexts) {
    const uint32_t address = parseU32(addressText, "register address");
    // Also protects the range test below, where the size minus 1 would wrap for an empty list and
    // address 0.
    if (valueTexts.empty()) throw ArgumentError("reg write wants at least one value");
    std::vector<uint32_t> values;
    const bool net = libraryFor(o, false) == LibraryKind::net;
    for (const auto& t : valueTexts) {
        const uint32_t v = parseU32(t, "register value");
        // The whole list is checked before the session opens, so one bad value means that nothing
        // is written, not that the earlier ones are.
        if (net && v > 0xFFFF) throw ArgumentError("Ethernet registers hold 16 bits: " + t + " does not fit");
        values.push_back(v);
    }
    if (net && uint64_t{address} + values.size() - 1 > 0xFFFF) throw ArgumentError("Ethernet registers end at 0xFFFF");
    Session s(o, changing);
    uint32_t count = static_cast<uint32_t>(values.size());
    check(s.api(), s.api().VYOwriteRegister(s.handle(), address, values.data(), &count), "VYOwriteRegister");
    // The local variable `count` hides the function of that name, hence the qualified call.
    std::printf("wrote %s from %s\n", vyotool::count(count, "register").c_str(), hex(address, 4).c_str());
}

namespace {

std::string shortNumber(double v) {
    char buf[32];
    // Up to six significant digits, without trailing zeros: 12.5 stays "12.5" and 30 is "30".
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// What the camera holds after a set: the value read back, beside the one asked
// for, so a value the register truncated is seen as such.
void showHeld(const char* label, const std::string& asked, const std::string& held) {
    std::printf("%s: asked %s, camera holds %s\n", label, asked.c_str(), held.c_str());
}

// Reads one register and fails with its address in decimal, the way the USB camera's registers are
// numbered in this code.
uint32_t usbRegister(Session& s, uint32_t address) {
    uint32_t v = 0;
    check(s.api(), s.api().VYOreadRegister(s.handle(), address, &v, nullptr),
          "VYOreadRegister(" + std::to_string(address) + ")");
    return v;
}

// Q410 firmware of 16 July 2014 and later (register 2 holds DDMMYYYY).
bool usbNewFirmware(Session& s) {
    const uint32_t date = usbRegister(s, 2);
    // Reorders DDMMYYYY to YYYYMMDD so that dates compare as numbers. For 0x16072014 the shift
    // left gives 0x20140000; the month and day halves join as 0x00071607, which shifted right by 8
    // is 0x0716; together they make 0x20140716, the first date that counts as new. Each decimal
    // digit sits in its own hex digit, so no conversion is needed.
    return ((date << 16) | (((date & 0xFF0000u) | (date >> 16)) >> 8)) >= 0x20140716u;
}

// The Q410 keeps one offset per modulation frequency (registers 120 to 126)
// on new firmware, which is where a set goes; VYOgetGlobalOffset reads
// register 134 instead, so the register written is read here.
std::string usbOffsetHeld(Session& s) {
    if (usbNewFirmware(s)) {
        const uint32_t steps[] = {50, 75, 100, 150, 200, 250, 300};
        // Scales register 130 to the units of `steps`, whose order matches registers 120 to 126. A
        // value of 20000000 gives 200, the entry at index 4, so register 124 is read.
        const uint32_t step = usbRegister(s, 130) / 100000;
        for (uint32_t i = 0; i < 7; ++i) {
            // The offset is signed although registers are read as unsigned: 0xFFFFFFF6 is shown as
            // -10.
            if (steps[i] == step) return std::to_string(static_cast<int32_t>(usbRegister(s, 120 + i)));
        }
    }
    float held = 0;
    // Reached on older firmware, and on new firmware when register 130 matches none of the seven
    // steps.
    check(s.api(), s.api().VYOgetGlobalOffset(s.handle(), &held), "VYOgetGlobalOffset");
    return shortNumber(held);
}

// The Q410's frame-rate register: whole frames per second on firmware of
// 16 July 2014 and later, a period of 4 us steps (0: none) on older firmware.
// A rate it cannot hold is refused before anything is written.
void checkUsbFrameRate(Session& s, double f) {
    const bool wholeRates = usbNewFirmware(s);
    // The two register forms fail at opposite ends. A whole-number register cannot hold 0.5, while
    // a period register has nothing shorter than one step of 4 us, which is 250000 frames per
    // second.
    if (wholeRates ? f < 1.0 : f > 250000.0) {
        throw ArgumentError("frame rate " + shortNumber(f) + " does not fit this camera's register: " +
                            (wholeRates ? "it holds whole frames per second, 1 and above"
                                        : "its frame period holds rates up to 250000 frames/s"));
    }
}

uint32_t netModeRegister(Session& s) {
    uint32_t mode = 0;
    check(s.api(), s.api().VYOreadRegister(s.handle(), 0x0004, &mode, nullptr), "VYOreadRegister");
    return mode;
}

} // namespace

// Each branch parses and checks its value, opens the session, sets the value and mostly reads it
// back. The checks come first so that a mistyped value does not touch a camera. A new setting
// should keep that order.
void runSet(const ConnectionOptions& o, const std::string& setting, const std::string& value) {
    const bool net = libraryFor(o, false) == LibraryKind::net;
    // Every value is checked here, before anything is opened.
    if (setting == "mode") {
        const uint32_t mode = parseU32(value, "frame mode");
        // The frame modes allowed depend on the library, so the check is told which one will be
        // used.
        checkFrameMode(net ? LibraryKind::net : LibraryKind::usb, mode, "frame mode");
        Session s(o, changing);
        check(s.api(), s.api().VYOsetFrameMode(s.handle(), static_cast<VYO_FrameMode>(mode)), "VYOsetFrameMode");
        if (net) {
            showHeld("frame mode", value, frameModeText(netModeRegister(s)));
        } else {
            // VyoUsb keeps the mode in the handle; the camera has no register that names it.
            std::printf("frame mode: set to %u\n", mode);
        }
    } else if (setting == "integration-time") {
        const uint32_t t = parseU32(value, "integration time");
        // The limit applies to Ethernet cameras; for USB the parsed value goes on to the library
        // unchanged.
        if (net && (t == 0 || t > 65535)) throw ArgumentError("integration time must be 1 to 65535");
        Session s(o, changing);
        check(s.api(), s.api().VYOsetIntegrationTime(s.handle(), t), "VYOsetIntegrationTime");
        uint32_t held = 0;
        check(s.api(), s.api().VYOgetIntegrationTime(s.handle(), &held), "VYOgetIntegrationTime");
        showHeld("integration time", value, std::to_string(held));
    } else if (setting == "frame-rate") {
        const double f = parseDouble(value, "frame rate");
        // A fraction such as 12.5 passes this test on Ethernet too; the value read back below
        // shows what the camera made of it.
        if (net ? (f < 1.0 || f > 65535.0) : (f <= 0.0 || f > 1e6)) {
            throw ArgumentError(net ? "frame rate must be 1 to 65535 (the camera holds whole frames per second)"
                                    : "frame rate must be above 0");
        }
        Session s(o, changing);
        // Which rates fit depends on the firmware date held in the camera, so this check needs the
        // open session. It still comes before the write.
        if (!net) checkUsbFrameRate(s, f);
        check(s.api(), s.api().VYOsetFrameRate(s.handle(), static_cast<float>(f)), "VYOsetFrameRate");
        float held = 0;
        check(s.api(), s.api().VYOgetFrameRate(s.handle(), &held), "VYOgetFrameRate");
        showHeld("frame rate", value, shortNumber(held));
    } else if (setting == "modulation-frequency") {
        if (!net) throw ArgumentError("the USB camera's modulation frequency is not set through this command");
        const uint32_t hz = parseU32(value, "modulation frequency");
        const uint32_t allowed[] = {5000000, 7500000, 10000000, 15000000, 20000000, 25000000, 30000000};
        // Only exact matches pass: 12000000 is refused, not rounded to a neighbour.
        if (std::find(std::begin(allowed), std::end(allowed), hz) == std::end(allowed)) {
            throw ArgumentError("modulation frequency must be one of 5000000, 7500000, 10000000, 15000000, 20000000, "
                                "25000000, 30000000 (Hz)");
        }
        Session s(o, changing);
        check(s.api(), s.api().VYOsetModulationFrequency(s.handle(), hz), "VYOsetModulationFrequency");
        uint32_t held = 0;
        check(s.api(), s.api().VYOgetModulationFrequency(s.handle(), &held), "VYOgetModulationFrequency");
        showHeld("modulation frequency", value, std::to_string(held) + " Hz");
    } else if (setting == "global-offset") {
        const double g = parseDouble(value, "global offset");
        // The limits are those of a signed 16-bit number and apply to both kinds of camera.
        if (g < -32768.0 || g > 32767.0) throw ArgumentError("global offset must be -32768 to 32767");
        Session s(o, changing);
        check(s.api(), s.api().VYOsetGlobalOffset(s.handle(), static_cast<float>(g)), "VYOsetGlobalOffset");
        if (net) {
            float held = 0;
            check(s.api(), s.api().VYOgetGlobalOffset(s.handle(), &held), "VYOgetGlobalOffset");
            showHeld("global offset", value, shortNumber(held));
        } else {
            // Read from the register that was written, because the library's getter looks at a
            // different one on new firmware.
            showHeld("global offset", value, usbOffsetHeld(s) + " mm");
        }
    } else {
        throw ArgumentError("unknown setting '" + setting + "'");
    }
}

void runSaveConfig(const ConnectionOptions& o) {
    Session s(o, changing);
    check(s.api(), s.api().VYOwriteCurrentConfigToNvm(s.handle()), "VYOwriteCurrentConfigToNvm");
    std::printf("configuration saved in the camera\n");
}

void runRestoreDefaults(const ConnectionOptions& o) {
    // Refused from the options alone, before any camera is opened.
    if (libraryFor(o, false) != LibraryKind::net) throw ArgumentError("restore-defaults needs an Ethernet camera");
    Session s(o, changing);
    check(s.api(), s.api().VYOrestoreDefaultConfig(s.handle()), "VYOrestoreDefaultConfig");
    std::printf("factory settings restored\n");
}

namespace {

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
        // The session comes first because LiveFrames keeps a reference to its api table.
        session_ = std::make_unique<Session>(o, req);
        // Frames that arrive while VYOopen runs find no state and are not counted.
        state_ = std::make_unique<LiveFrames>(session_->api(), session_->api().kind());
        state_->keepLatest = keepLatest;
        // A table passed in wins, then the session's own library if asked for. Otherwise the
        // pointer stays null and takeFrame skips serializing.
        state_->serializer = serializer != nullptr ? serializer : serializeOwn ? &session_->api() : nullptr;
        // Published last: from here a library thread may use the state, so its settings must be
        // complete.
        live.store(state_.get());
    }
    ~LiveSession() {
        try {
            // Closing can throw, and an exception leaving a destructor would end the program, so
            // it is caught and printed.
            finish();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "vyo: %s\n", e.what());
        }
    }
    // Closes the handle, then detaches the state; frames kept stay readable.
    void finish() {
        // After release, or after a close that failed, there is no session left, so calling this
        // again does nothing. The destructor relies on that.
        if (!session_) return;
        try {
            session_->close();
        } catch (...) {
            // When closing fails, the state is detached and everything is dropped before the error
            // goes on. The state goes before the session, since its kept frame is freed through
            // the session's library. Afterwards session() and state() must not be used.
            live.store(nullptr);
            state_.reset();
            session_.reset();
            throw;
        }
        // Cleared only after close has joined the library's threads; no callback can still be
        // working on the state then.
        live.store(nullptr);
    }
    Session& session() { return *session_; }
    LiveFrames& state() { return *state_; }
    // Releases the frames (through the library) and unloads it.
    void release() {
        finish();
        // This order matters: destroying the state calls VYOfreeFrame, which needs the library
        // that session_ keeps loaded.
        state_.reset();
        session_.reset();
    }

private:
    std::unique_ptr<Session> session_;
    // Members are destroyed in reverse order, so being declared after session_ lets the state go
    // first when release was not called.
    std::unique_ptr<LiveFrames> state_;
};

// The library's stream counters for the status line; empty when it has none.
std::string libraryCounters(Session& s) {
    VYO_StreamStatistics st;
    if (!readStreamStatistics(s.api(), s.handle(), st)) return {};
    return streamCountersLine(st, s.api().kind() == LibraryKind::net);
}

} // namespace

// Counts frames for the given time while showing a status line, then closes the stream, reports
// any error and writes the last frame to the files asked for.
void runStream(const ConnectionOptions& o, double seconds, const OutputOptions& out) {
    checkSeconds(seconds);
    FrameFiles files(out);
    catchInterrupts();
    // No queue, as the callback takes each frame, and clones are made only when some output file
    // will need one.
    LiveSession ls(o, false, out.any(), nullptr);
    std::fprintf(stderr, "vyo: streaming from %s for %g s\n", ls.session().description().c_str(), seconds);
    StatusLine line;
    const auto start = Clock::now();
    // Copies the statistics under the lock and prints from the copy, so a slow terminal does not
    // hold up the callback.
    auto snapshot = [&] {
        std::lock_guard lock(ls.state().mutex);
        return ls.state().stats;
    };
    auto counters = [&] { return libraryCounters(ls.session()); };
    runFor(seconds, line.period(), [&](double elapsed) { line.show(snapshot(), elapsed, false, counters()); });
    // Measured before closing, so the time spent joining threads does not lower the reported rate.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const std::string finalCounters = counters(); // while the handle is open
    ls.finish();
    // Taken after finish, when no further frame can arrive, so this total is final. It may exceed
    // what the last tick showed.
    const FrameStats total = snapshot();
    line.show(total, elapsed, true, finalCounters);
    // A callback error is reported ahead of the missing-frames message, since it is the more exact
    // cause.
    if (!ls.state().error.empty()) throw ToolError(ls.state().error);
    if (total.received == 0) throw ToolError(noFramesError(ls.session()));
    if (ls.state().latest) {
        // The frame and its library must still be there, so writing comes before release.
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
        // A timeout over Ethernet often means the wrong data address, so it gets a message with
        // that hint; other failures go through the plain check.
        if (st == VYO_StatusTimeOut && api.kind() == LibraryKind::net) {
            throw ToolError("VYOgetFrame: " + api.statusText(st) + "; " + noFramesError(s));
        }
        check(api, st, "VYOgetFrame");
        // Freed at the end of each round, also when writing a file throws.
        OwnedFrame owned(&api, frame);
        std::printf("frame %d: %s\n", i, describeFrame(*frame).c_str());
        char suffix[16] = "";
        // A single frame keeps the plain file name. With more, the names get "-0000", "-0001" and
        // so on, so they do not overwrite each other.
        if (count > 1) std::snprintf(suffix, sizeof suffix, "-%04d", i);
        files.write(api, frame, suffix);
    }
    files.finish();
}

void runRecord(const ConnectionOptions& o, const std::string& file, double seconds, bool force) {
    checkSeconds(seconds);
    checkConnectionOptions(o, OptionUse::camera, false);
    std::error_code ec;
    // The error_code form does not throw when the path cannot be examined; it returns false, and
    // opening the file below reports the trouble.
    if (!force && std::filesystem::exists(file, ec)) {
        throw ToolError(file + " exists: give --force to replace it");
    }
    catchInterrupts();
    // Opening empties an existing file, so the checks on duration, options and --force all stand
    // before it.
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    if (!f) throw ToolError("cannot write " + file + ": " + std::strerror(errno));
    // Serialization is VyoNet's; a USB recording loads it beside VyoUsb.
    std::unique_ptr<VyoApi> netApi;
    // Declared before the live session and so destroyed after it, because the callback uses this
    // table until the handle is closed.
    if (libraryFor(o, false) == LibraryKind::usb) netApi = std::make_unique<VyoApi>(LibraryKind::net, o.netLibrary);
    // With an Ethernet camera netApi is null, and the last argument makes the session's own
    // library serialize. No queue and no clone are needed, as the bytes are all that is kept.
    auto ls = std::make_unique<LiveSession>(o, false, false, netApi.get(), true);
    const VyoApi& net = netApi ? *netApi : ls->session().api();
    std::fprintf(stderr, "vyo: recording %s from %s for %g s\n", file.c_str(), ls->session().description().c_str(),
                 seconds);
    std::size_t index = 0;
    // Moves the waiting frames to the file and prints a line for each. Used both as the tick and
    // once more after the stream has closed.
    auto drain = [&] {
        std::deque<std::vector<uint8_t>> batch;
        {
            std::lock_guard lock(ls->state().mutex);
            // Swapping takes the whole queue in one quick step, so the lock is not held during the
            // disk writes and printing below.
            batch.swap(ls->state().serialized);
            if (!ls->state().error.empty()) throw ToolError(ls->state().error);
        }
        for (auto& bytes : batch) {
            // Frames are written back to back with no header or separator; playback finds each
            // next frame by the length the deserializer reports.
            f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
            if (!f) throw ToolError("cannot write " + file);
            VYO_Frame* frame = nullptr;
            uint32_t len = static_cast<uint32_t>(bytes.size());
            // Reads the bytes just written back into a frame, so the printed line describes what
            // the file holds, and bytes that cannot be played stop the recording.
            check(net, net.VYOdeserializeFrame(&frame, bytes.data(), &len), "VYOdeserializeFrame");
            // This frame came from `net`, not necessarily from the session's library, so it must
            // be freed through `net`.
            OwnedFrame owned(&net, frame);
            printFrameLine(index++, *frame, bytes);
        }
    };
    runFor(seconds, 0.1, [&](double) { drain(); });
    ls->finish();
    // Collects what arrived after the last tick. It has to follow finish, since before that the
    // callback could still add frames.
    drain();
    f.close();
    // Closing writes out buffered bytes, so a full disk may show up only here.
    if (!f) throw ToolError("cannot write " + file);
    std::fflush(stdout);
    std::fprintf(stderr, "vyo: recorded %s into %s\n", count(index, "frame").c_str(), file.c_str());
    if (index == 0) throw ToolError(noFramesError(ls->session()));
}

namespace {

// --frames: "A:B", "A:", ":B" or "N", frame numbers from 0, both ends included.
struct FrameRange {
    // The defaults take in every frame, which is what an empty --frames means.
    std::size_t first = 0, last = SIZE_MAX;
    bool contains(std::size_t i) const { return i >= first && i <= last; }
};

FrameRange parseFrameRange(const std::string& text) {
    FrameRange r;
    if (text.empty()) return r;
    const auto colon = text.find(':');
    // Without a colon both ends are the same text, so "5" selects frame 5 alone. "3:" leaves
    // `last` at its default and ":7" leaves `first` at 0. A lone ":" is refused below.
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
    // Needs no camera: the frames come from the file, and the library is loaded only to decode
    // them.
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
        // Offers the rest of the file, capped at what 32 bits can hold, so recordings beyond 4 GiB
        // still work. On return it is the size of this frame.
        uint32_t len = static_cast<uint32_t>(std::min<std::size_t>(left, 0xFFFFFFFFu));
        const VYO_Status st = net.VYOdeserializeFrame(&frame, bytes.data() + offset, &len);
        if (st != VYO_StatusOk) {
            // Names the frame and its byte position, which shows where a cut-off or damaged
            // recording stops being readable. Lines for the frames before it are already printed.
            throw ToolError(file + ": frame " + std::to_string(index) + " at byte " + std::to_string(offset) +
                            " cannot be read: " + net.statusText(st));
        }
        OwnedFrame owned(&net, frame);
        // Written out again, so the line shows what the played frame holds.
        printFrameLine(index, *frame, serialize(net, frame));
        if (range.contains(index)) {
            char suffix[24];
            // The number is the frame's place in the recording, not among those chosen: --frames
            // 3:4 writes "-0003" and "-0004". The buffer has room for the 20 digits of a 64-bit
            // index.
            std::snprintf(suffix, sizeof suffix, "-%04zu", index);
            files.write(net, frame, suffix);
            ++chosen;
        }
        // Steps by the length just reported: if the first frame took 1000 bytes, the next is read
        // from byte 1000.
        offset += len;
        ++index;
    }
    std::fflush(stdout);
    std::fprintf(stderr, "vyo: played %s from %s\n", count(index, "frame").c_str(), file.c_str());
    // Without --frames each frame is in range and the file is not empty, so only a given range can
    // lead here, such as 50:60 on a recording of 10 frames.
    if (out.any() && chosen == 0) {
        throw ToolError("--frames " + framesText + " chooses none of the " + count(index, "frame") + " of " + file);
    }
    files.finish();
}

void runFlash(const ConnectionOptions& o, const std::string& file, int target, uint32_t flashId, uint32_t address) {
    if (target < 0 || target > 7) throw ArgumentError("--target must be 0 to 7");
    if (libraryFor(o, false) == LibraryKind::net && target == 3) {
        throw ArgumentError("Ethernet cameras refuse target 3");
    }
    // Read in full before the session opens, so a missing or empty file is reported without
    // touching the camera.
    const std::vector<uint8_t> image = readFile(file);
    if (image.empty()) throw ToolError(file + " is empty");
    // The request carries its length in 32 bits; a larger file would be cut short without notice.
    if (image.size() > 0xFFFFFFFFu) throw ToolError(file + " is too large");
    Session s(o, changing);
    progressTty.store(vyo::os::stdoutIsTerminal());
    lastPercent.store(-1);
    // Set before the update starts, because the callback may need it for the first report.
    progressApi.store(&s.api());
    // The braces zero any field not filled in below.
    VYO_FlashUpdateConfig req{};
    req.target = target;
    req.flashId = flashId;
    req.address = address;
    // Points into `image` without copying, so the vector must stay alive and unchanged until the
    // update call returns.
    req.data = image.data();
    req.dataLen = static_cast<uint32_t>(image.size());
    const VYO_Status st = s.api().VYOflashUpdate(s.handle(), &req, onProgress);
    // Cleared before check can throw, so the pointer does not outlast the session it belongs to.
    progressApi.store(nullptr);
    // The bar leaves the cursor on its own line; this moves on before the error or success
    // message.
    if (progressTty.load()) std::printf("\n");
    check(s.api(), st, "VYOflashUpdate");
    std::printf("flash update of %zu bytes done\n", image.size());
}

void runFirmware(const ConnectionOptions& o, const std::string& file) {
    // Only confirms that the path names a regular file, not a directory. Unlike runFlash, the
    // contents are not loaded here: the library is given the path.
    if (!std::filesystem::is_regular_file(file)) throw ToolError("cannot read " + file);
    Session s(o, changing);
    progressTty.store(vyo::os::stdoutIsTerminal());
    lastPercent.store(-1);
    progressApi.store(&s.api());
    // Shares the progress callback with runFlash, so the three values above must be set before
    // this call just as they are there.
    const VYO_Status st = s.api().VYOfirmwareUpdate(s.handle(), file.c_str(), onProgress);
    progressApi.store(nullptr);
    if (progressTty.load()) std::printf("\n");
    check(s.api(), st, "VYOfirmwareUpdate");
    std::printf("firmware update done\n");
}

} // namespace vyotool
