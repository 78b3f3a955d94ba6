/*
 * Turns scene images into a paced UDP stream. For each frame the header values are taken from the
 * options and camera registers, the frame is encoded, split into datagrams, passed through the
 * fault stage and sent. The streaming thread repeats this at the frame rate, while sendFrame does
 * the same on the caller's thread. Options, faults and the random state are guarded by mutex_,
 * which is released before sending, so settings can change during a paced frame; sendMutex_ keeps
 * the datagrams of two senders from mixing.
 */
#include "frame_streamer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "netcam_sim.h"

namespace vyo::sim::net {

namespace {

using Clock = std::chrono::steady_clock;

// Big-endian store of the low 16 bits of v; higher bits are dropped. The buffer must already reach
// at + 1, since nothing is resized here.
void be16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}
void be32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    be16(b, at, v >> 16);
    be16(b, at + 2, v & 0xFFFF);
}

} // namespace

uint16_t imageModeForModeRegister(uint16_t modeRegister) { return static_cast<uint16_t>((modeRegister & 0x07F8) >> 3); }

// Only bits 3 to 10 are replaced. Register 0x0001 with frame mode 5 becomes 0x0011, which
// imageModeForModeRegister reads back as image mode 2.
uint16_t modeRegisterForFrameMode(uint16_t modeRegister, int frameMode) {
    uint16_t field = 0;
    switch (frameMode) {
    case 1: field = 0x000; break;
    case 3: field = 0x018; break;
    case 4: field = 0x020; break;
    case 5: field = 0x010; break;
    case 7: field = 0x038; break;
    default: return modeRegister;
    }
    return static_cast<uint16_t>((modeRegister & ~0x07F8) | field);
}

std::vector<uint32_t> cameraImagesOfMode(uint16_t imageMode) {
    switch (imageMode) {
    case 0:
    case 1: return {1, 2, 32, 2};
    case 2:
    case 12: return {1, 2, 4096};
    case 3:
    case 4: return {4, 8, 16, 2};
    case 5: return {4, 8, 16, 64};
    case 6: return {1, 4096, 512, 1024};
    case 7: return {128, 256, 512, 1024};
    case 8: return {1024, 512, 256, 128};
    case 9: return {1, 4, 8, 16};
    case 10: return {4, 2, 2048, 2048};
    case 11: return {2048, 2048, 2048, 2048};
    case 13: return {1, 2, 32, 2};
    default: return {};
    }
}

// The 64-byte header is filled in first and the images are appended in the order of
// cameraImagesOfMode. An unknown image mode gives a header alone, with an image count of 0.
std::vector<uint8_t> encodeSceneFrame(const SceneGeometry& g, const FrameHeaderValues& h, uint16_t counter) {
    const std::vector<uint32_t> images = cameraImagesOfMode(h.imageMode);
    std::vector<uint8_t> b(64, 0);
    be16(b, 2, 3);
    be16(b, 4, g.width);
    be16(b, 6, g.height);
    b[8] = static_cast<uint8_t>(images.size());
    // Shifted to the same bits 3 to 10 that the mode register uses, so mode 7 is stored as 0x0038.
    be16(b, 10, static_cast<uint32_t>(h.imageMode) << 3);
    // At 25 frames per second, counter 3 gives 1000 + 3 * 40 = 1120 ms. The stamp follows the
    // 16-bit counter, so it falls back to 1000 when the counter wraps.
    be32(b, 12, frameTimeStamp(counter, h.framesPerSecond));
    be16(b, 16, counter);
    b[26] = codedTemperature1(counter);
    b[27] = codedTemperature2;
    be16(b, 28, h.firmwareVersion);
    if (h.extension) {
        b[30] = 0x33;
        b[31] = 0x31;
        be16(b, 32, h.integrationTime);
        be16(b, 34, h.modulationFrequency);
        b[36] = codedTemperature3;
        b[37] = (h.imageMode == 2 || h.imageMode == 12) ? 1 : 0;
        be16(b, 38, g.width4096);
        be16(b, 40, g.height4096);
    }
    // Covers bytes 2 to 61, so it has to come after every other header field is set.
    be16(b, 62, wire::crc16Xmodem(b.data() + 2, 60));
    for (uint32_t id : images) {
        // Without the extension the camera cannot announce its 4096 image.
        if (id == 4096 && !h.extension) continue;
        const auto image = cameraImage(g, id, counter);
        b.insert(b.end(), image.begin(), image.end());
    }
    return b;
}

// The payload size must be above 0, as it is both the divisor and the loop step, and must fit the
// 16-bit length field. A frame of 3000 bytes at 1472 gives payloads of 1472, 1472 and 56 bytes,
// numbered 0 to 2, each datagram carrying the total of 3000.
std::vector<std::vector<uint8_t>> splitIntoDatagrams(const std::vector<uint8_t>& frame, uint16_t counter,
                                                     uint32_t payload, bool crc) {
    std::vector<std::vector<uint8_t>> out;
    out.reserve(frame.size() / payload + 1);
    for (size_t at = 0, index = 0; at < frame.size(); at += payload, ++index) {
        const size_t n = std::min<size_t>(payload, frame.size() - at);
        std::vector<uint8_t> d(32 + n, 0);
        be16(d, 0, 1);
        be16(d, 2, counter);
        be16(d, 4, static_cast<uint32_t>(index));
        be16(d, 6, static_cast<uint32_t>(n));
        be32(d, 8, static_cast<uint32_t>(frame.size()));
        d[19] = crc ? 0 : 1;
        std::memcpy(d.data() + 32, frame.data() + at, n);
        // The CRC spans header and payload with its own field still zero, so it is computed last
        // and then written into bytes 12 to 15.
        if (crc) be32(d, 12, wire::crc32Ieee(d.data(), d.size()));
        out.push_back(std::move(d));
    }
    return out;
}

FrameStreamer::FrameStreamer(NetCamSim& camera, StreamOptions options)
    : camera_(camera), options_(options), nextCounter_(options.firstFrameCounter) {
    socket_ = sock::openUdp();
    if (socket_ == sock::none)
        throw std::runtime_error("frame streamer: socket() failed: " + sock::errorText(sock::lastError()));
    sock::setSendBuffer(socket_, 4 << 20);
    // Multicast leaves through the camera's own interface and loops back to
    // receivers on this host.
    sock::Ipv4 local{};
    sock::parseIpv4(camera_.options().bindAddress, local);
    sock::setMulticastInterface(socket_, local);
    sock::setMulticastLoop(socket_, true);
    // Datagrams leave from the camera's own address, as a camera's do (a
    // second simulated camera on another loopback address is then another
    // sender). An address that is not this host's leaves the choice to routing.
    sock::bind(socket_, {local, 0});
}

// The thread sends on the socket, so it is joined before the socket is closed.
FrameStreamer::~FrameStreamer() {
    stop();
    if (socket_ != sock::none) sock::close(socket_);
}

void FrameStreamer::start() {
    // The exchange makes a second start a no-op; assigning over a thread that is still joinable
    // would terminate the program.
    if (running_.exchange(true)) return;
    thread_ = std::thread([this] { run(); });
}

// running_ changes outside the mutex, so the empty lock below is needed: it waits until the thread
// has either seen the change or is really asleep, and the notify cannot fall between its check and
// its wait. A stopped stream can be started again and goes on with the next counter.
void FrameStreamer::stop() {
    if (!running_.exchange(false)) return;
    { std::lock_guard lock(mutex_); }
    wake_.notify_all();
    thread_.join();
}

// Needs no notify: the thread looks at paused_ before its next frame, and a frame already begun is
// sent in full.
void FrameStreamer::pause() { paused_ = true; }

void FrameStreamer::resume() {
    {
        std::lock_guard lock(mutex_);
        paused_ = false;
    }
    wake_.notify_all();
}

void FrameStreamer::setFaults(const StreamFaults& faults) {
    std::lock_guard lock(mutex_);
    faults_ = faults;
    // Equal seeds repeat the same faults. The added 1 keeps seed 0 from giving a zero state, which
    // xorshift would never leave.
    random_ = faults.seed * 0x9E3779B97F4A7C15ull + 1;
}

void FrameStreamer::setFrameRate(double framesPerSecond) {
    std::lock_guard lock(mutex_);
    options_.framesPerSecond = framesPerSecond;
}

void FrameStreamer::setImageMode(int imageMode) {
    std::lock_guard lock(mutex_);
    options_.imageMode = imageMode;
}

void FrameStreamer::setNextFrameCounter(uint16_t counter) { nextCounter_ = counter; }

void FrameStreamer::setCrc(bool crc) {
    std::lock_guard lock(mutex_);
    options_.crc = crc;
}

FrameHeaderValues FrameStreamer::currentHeaderValues() const {
    RegisterFile& r = camera_.registers();
    FrameHeaderValues h;
    // Called before locking, because framesPerSecond takes mutex_ itself and the mutex is not
    // recursive.
    h.framesPerSecond = framesPerSecond();
    std::lock_guard lock(mutex_);
    h.imageMode = options_.imageMode >= 0 ? static_cast<uint16_t>(options_.imageMode)
                                          : imageModeForModeRegister(r.get(reg::mode));
    h.firmwareVersion = r.get(reg::firmwareVersion);
    h.integrationTime = r.get(reg::integrationTime);
    h.modulationFrequency = r.get(reg::modulationFrequency);
    h.extension = options_.extension;
    return h;
}

uint64_t FrameStreamer::nextRandom() {
    random_ ^= random_ << 13;
    random_ ^= random_ >> 7;
    random_ ^= random_ << 17;
    return random_;
}

// Works on datagrams whose CRC is already in place, so corruption and truncation leave the CRC
// stale. The count n restarts with each call, so the every-n-th faults are counted per frame, or
// per pair when interleaving. Extra datagrams go out ahead of the n-th and even if that one is
// then dropped.
std::vector<std::vector<uint8_t>> FrameStreamer::withFaults(std::vector<std::vector<uint8_t>> in) {
    std::lock_guard lock(mutex_);
    const StreamFaults f = faults_;
    auto chance = [this](double share) {
        // The top 53 bits divided by 2^53 give a value from 0 up to but not including 1, so a
        // share of 1 always hits. A share of 0 draws no random number.
        return share > 0 && static_cast<double>(nextRandom() >> 11) / 9007199254740992.0 < share;
    };
    std::vector<std::vector<uint8_t>> out;
    out.reserve(in.size() + in.size() / 8);
    uint32_t n = 0;
    for (auto& d : in) {
        ++n;
        if (f.oversizeEvery != 0 && n % f.oversizeEvery == 0) {
            std::vector<uint8_t> big(40000, 0x5A);
            big[0] = 0;
            big[1] = 1; // a version-1 header on a datagram no buffer can take
            out.push_back(std::move(big));
        }
        if (f.beyondCapacityEvery != 0 && n % f.beyondCapacityEvery == 0) {
            // Copies the header and at most 16 payload bytes, which relies on every datagram
            // having its full 32-byte header.
            std::vector<uint8_t> bogus(d.begin(), d.begin() + 32 + std::min<size_t>(16, d.size() - 32));
            be16(bogus, 4, f.beyondCapacityIndex);
            be16(bogus, 6, static_cast<uint32_t>(bogus.size() - 32));
            be32(bogus, 12, 0);
            // The CRC is made valid again for the altered header, so the packet index is what
            // stands out, not a checksum error. The field was zeroed first because the CRC is
            // defined over a zero field.
            if (bogus[19] == 0) be32(bogus, 12, wire::crc32Ieee(bogus.data(), bogus.size()));
            out.push_back(std::move(bogus));
        }
        if (chance(f.dropShare)) continue;
        if (chance(f.corruptShare) && d.size() > 32) {
            std::vector<uint8_t> bad = d;
            bad[32 + (random_ % (bad.size() - 32))] ^= 0x10;
            out.push_back(std::move(bad)); // the good copy is lost, like a bit error on the way
            continue;
        }
        // Above 42 bytes, at least one payload byte remains after the cut, while the header still
        // states the old length. A duplicate made next is cut the same way.
        if (chance(f.truncateShare) && d.size() > 42) d.resize(d.size() - 10);
        if (chance(f.duplicateShare)) out.push_back(d);
        out.push_back(std::move(d));
    }
    if (f.reorderWindow > 1) {
        for (size_t start = 0; start < out.size(); start += f.reorderWindow) {
            const size_t end = std::min(out.size(), start + f.reorderWindow);
            // A Fisher-Yates shuffle inside one window, so no datagram moves further than the
            // window size less one.
            for (size_t i = end - 1; i > start; --i) std::swap(out[i], out[start + nextRandom() % (i - start + 1)]);
        }
    }
    return out;
}

void FrameStreamer::sendPaced(std::vector<std::vector<uint8_t>>& datagrams) {
    // The target is read once per call, so a change of data target takes effect with the next
    // frame, not in the middle of one.
    sock::Endpoint to;
    to.port = camera_.dataTargetPort();
    sock::parseIpv4(camera_.dataTargetAddress(), to.address);
    double bitsPerSecond;
    {
        std::lock_guard lock(mutex_);
        bitsPerSecond = options_.linkBitsPerSecond;
    }
    std::lock_guard send(sendMutex_);
    // A paced link sends a few datagrams per wake-up (about 100 us of wire
    // time at 1 Gbit/s): closer spacing would cost a system call and a timer
    // per datagram and change nothing a receiver sees in its buffer.
    const size_t batch = bitsPerSecond > 0 ? 8 : 32;
    const auto start = Clock::now();
    double wireBits = 0; // sent so far
    for (size_t at = 0; at < datagrams.size(); at += batch) {
        // Each batch waits until the wire time of all earlier ones has passed since start, so
        // oversleeping does not add up. A 1504-byte datagram takes 1570 bytes on the wire; eight
        // of them are 100480 bits, so at 1 Gbit/s the second batch is due after about 100 us.
        if (bitsPerSecond > 0)
            std::this_thread::sleep_until(
                start + std::chrono::nanoseconds(static_cast<int64_t>(wireBits / bitsPerSecond * 1e9)));
        const size_t n = std::min(batch, datagrams.size() - at);
        for (size_t i = 0; i < n; ++i) wireBits += 8.0 * wireBytesOf(datagrams[at + i].size());
        size_t done = 0;
        // A batch may be taken only in part; the loop goes on from the first datagram not yet
        // sent.
        while (done < n) {
            int sent = sock::sendBatch(socket_, &datagrams[at + done], n - done, to);
            if (sent <= 0) {
                // A datagram no one can take (EMSGSIZE, nothing bound yet): skip it.
                ++done;
                continue;
            }
            done += static_cast<size_t>(sent);
        }
        datagramsSent_ += n;
    }
}

std::vector<std::vector<uint8_t>> FrameStreamer::frameDatagrams(uint16_t counter) {
    const FrameHeaderValues h = currentHeaderValues();
    bool crc;
    uint32_t payload;
    {
        std::lock_guard lock(mutex_);
        crc = options_.crc;
        payload = options_.packetPayload;
    }
    // Encoding runs without the lock; the geometry can be read here because no setter changes it.
    return splitIntoDatagrams(encodeSceneFrame(options_.geometry, h, counter), counter, payload, crc);
}

void FrameStreamer::sendFrame(uint16_t counter) {
    auto datagrams = withFaults(frameDatagrams(counter));
    sendPaced(datagrams);
    ++framesSent_;
}

void FrameStreamer::sendDatagrams(const std::vector<std::vector<uint8_t>>& datagrams) {
    // sendPaced takes a non-const list, so the caller's datagrams are copied first.
    auto copy = datagrams;
    sendPaced(copy);
}

double FrameStreamer::framesPerSecond() const {
    double fps;
    {
        std::lock_guard lock(mutex_);
        fps = options_.framesPerSecond;
    }
    if (fps <= 0) fps = camera_.registers().get(reg::frameRate);
    return fps > 0 ? fps : 1; // a register at 0 still lets the stream go on
}

void FrameStreamer::run() {
    auto due = Clock::now();
    while (running_.load()) {
        {
            std::unique_lock lock(mutex_);
            // A stop must end this wait too, or a paused stream could not be joined.
            wake_.wait(lock, [this] { return !running_.load() || !paused_.load(); });
            if (!running_.load()) break;
        }
        const double fps = framesPerSecond();
        bool interleave;
        {
            std::lock_guard lock(mutex_);
            interleave = faults_.interleavePairs;
        }
        // The 16-bit counter wraps from 65535 to 0. An interleaved pair uses up two numbers.
        const uint16_t counter = nextCounter_.fetch_add(interleave ? 2 : 1);
        if (interleave) {
            auto a = frameDatagrams(counter);
            auto b = frameDatagrams(static_cast<uint16_t>(counter + 1));
            std::vector<std::vector<uint8_t>> merged;
            for (size_t i = 0; i < a.size() || i < b.size(); ++i) {
                if (i < a.size()) merged.push_back(std::move(a[i]));
                if (i < b.size()) merged.push_back(std::move(b[i]));
            }
            // Faults are applied after merging, so a reorder window can span both frames.
            merged = withFaults(std::move(merged));
            sendPaced(merged);
            framesSent_ += 2;
        } else {
            sendFrame(counter);
        }
        // Steps from the previous due time rather than from now, so sending time does not slow the
        // rate: 40 ms per frame at 25 frames per second, 80 ms per interleaved pair.
        due += std::chrono::nanoseconds(static_cast<int64_t>((interleave ? 2e9 : 1e9) / fps));
        // A frame that left late (a busy host) is made up by sending the next
        // one at once, itself paced by the link; only a whole period behind
        // does the clock move on. Back to back there is no catching up: that
        // would be a burst.
        const auto now = Clock::now();
        const auto period = std::chrono::nanoseconds(static_cast<int64_t>(1e9 / fps));
        bool paced;
        {
            std::lock_guard lock(mutex_);
            paced = options_.linkBitsPerSecond > 0;
        }
        // At 25 frames per second on a paced link, a due time 30 ms past is kept and the next
        // frame leaves at once; one 50 ms past is reset to now.
        if (due < (paced ? now - period : now)) due = now;
        std::unique_lock lock(mutex_);
        // Only a stop cuts this wait short; a pause or a new frame rate is noticed once the due
        // time is reached.
        wake_.wait_until(lock, due, [this] { return !running_.load(); });
    }
}

} // namespace vyo::sim::net
