// The stream counters of an Ethernet handle: the arguments and record sizes
// of the two calls, and the exact counts each stream fault produces, sent
// as ready-made datagrams through the simulated camera.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "sim/netcam/sim_socket.h"
#include "stream_fixture.h"
#include "tests/common/stream_statistics_of.h"

namespace vyo::test {
namespace {

using Datagram = std::vector<uint8_t>;
using Datagrams = std::vector<Datagram>;

// Small frames of 16 datagrams each, so several fit the socket's receive
// buffer even where the system caps it low, and no slot growth is needed.
constexpr sim::net::SceneGeometry smallScene{.width = 48, .height = 40, .width4096 = 24, .height4096 = 20};
constexpr uint32_t smallPayload = 1024;
// The library's receive buffers. Where one call takes many datagrams they
// hold the largest datagram (32768 bytes) from the start; where datagrams
// are taken one call each (Windows) they start at 2048 bytes and double after
// one that did not fit, which alone is lost. A datagram too large counts as
// many bytes as its buffer held.
constexpr size_t largestDatagram = 32768;
#ifdef _WIN32
constexpr bool buffersGrow = true;
#else
constexpr bool buffersGrow = false;
#endif

// The bytes the buffers take of these datagrams, in this order.
uint64_t bytesTaken(const Datagrams& order) {
    size_t buffer = buffersGrow ? 2048 : largestDatagram;
    uint64_t bytes = 0;
    for (const Datagram& d : order) {
        bytes += std::min(d.size(), buffer);
        if (d.size() > buffer) buffer = std::min(buffer * 2, largestDatagram);
    }
    return bytes;
}

// The named counters of a record, for comparisons that print what differs.
std::map<std::string, uint64_t> countersOf(const VYO_StreamStatistics& s) {
    return {{"framesDelivered", s.framesDelivered},
            {"framesIncomplete", s.framesIncomplete},
            {"framesDecodeFailed", s.framesDecodeFailed},
            {"framesQueueDropped", s.framesQueueDropped},
            {"datagramsReceived", s.datagramsReceived},
            {"datagramsCrcFailed", s.datagramsCrcFailed},
            {"datagramsLengthMismatch", s.datagramsLengthMismatch},
            {"datagramsTooLarge", s.datagramsTooLarge},
            {"datagramsForeign", s.datagramsForeign},
            {"datagramsRepeated", s.datagramsRepeated},
            {"datagramsOutOfRange", s.datagramsOutOfRange},
            {"bytesReceived", s.bytesReceived},
            {"transferFailures", s.transferFailures}};
}

// Waits (generously) until the statistics satisfy `done`.
bool waitForStatistics(VYO_Handle h, const std::function<bool(const VYO_StreamStatistics&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done(statisticsOf(h))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

void setCrc(Datagram& d) {
    std::memset(&d[12], 0, 4);
    const uint32_t crc = sim::net::wire::crc32Ieee(d.data(), d.size());
    for (int b = 0; b < 4; ++b) d[12 + b] = static_cast<uint8_t>(crc >> (24 - 8 * b));
}

// A datagram of frame `counter` with packet index `index`, its CRC right.
Datagram strayDatagram(uint16_t counter, uint16_t index, size_t payload = 16) {
    Datagram d = sim::net::splitIntoDatagrams(std::vector<uint8_t>(payload, 0x5A), counter,
                                         static_cast<uint32_t>(payload), true).front();
    d[4] = static_cast<uint8_t>(index >> 8);
    d[5] = static_cast<uint8_t>(index);
    setCrc(d);
    return d;
}

// Sends datagrams to the handle's data port from a second simulated camera
// on another loopback address.
void sendForeign(const StreamRig& rig, const Datagrams& datagrams) {
    if (datagrams.empty()) return;
    sim::net::NetCamSim other({.bindAddress = "127.0.0.254"});
    const uint8_t* a = dataLoopback();
    other.setDataTarget(std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
                            std::to_string(a[3]),
                        rig.dataPort);
    sim::net::FrameStreamer(other).sendDatagrams(datagrams);
}

// Frames 1 to 6 of the small scene as the camera would send them; a case
// changes them (frame 2 mostly) before they go out. Frames 5 and 6 go out
// interleaved, which gives up any partial frame still held from before, so
// every frame that lost a datagram has been counted when frame 6 is in.
struct Burst {
    std::vector<Datagrams> frames;     // frames[i] holds frame i + 1
    Datagrams foreign;                 // sent from another address after frame 1
    std::vector<uint8_t> frameBytes(uint16_t counter, const sim::net::FrameHeaderValues& h) const {
        return sim::net::encodeSceneFrame(smallScene, h, counter);
    }
};

// Returns the number of datagrams sent.
size_t sendSmallFrame(StreamRig& rig, uint16_t counter) {
    const Datagrams d = sim::net::splitIntoDatagrams(
        sim::net::encodeSceneFrame(smallScene, rig.streamer->currentHeaderValues(), counter), counter, smallPayload, true);
    rig.streamer->sendDatagrams(d);
    return d.size();
}

Burst cleanBurst(const sim::net::FrameHeaderValues& h) {
    Burst b;
    for (uint16_t counter = 1; counter <= 6; ++counter)
        b.frames.push_back(sim::net::splitIntoDatagrams(sim::net::encodeSceneFrame(smallScene, h, counter), counter,
                                                   smallPayload, true));
    return b;
}

Datagrams sendOrder(const Burst& b) {
    Datagrams out;
    for (size_t f = 0; f < 4; ++f) out.insert(out.end(), b.frames[f].begin(), b.frames[f].end());
    const Datagrams& five = b.frames[4];
    const Datagrams& six = b.frames[5];
    for (size_t i = 0; i < std::max(five.size(), six.size()); ++i) {
        if (i < five.size()) out.push_back(five[i]);
        if (i < six.size()) out.push_back(six[i]);
    }
    return out;
}

using Counts = std::map<std::string, uint64_t>;

struct Expected {
    Counts counters; // the counters a case moves; the others stay 0
    std::vector<uint32_t> delivered;          // frame counters that come out, in order
};

struct FaultCase {
    const char* name;
    std::function<void(Burst&, const sim::net::FrameHeaderValues&)> fault;
    Expected expected;
};

const std::vector<uint32_t> allSix{1, 2, 3, 4, 5, 6};
const std::vector<uint32_t> allButTwo{1, 3, 4, 5, 6};

std::vector<FaultCase> faultCases() {
    return {
        {"Clean", [](Burst&, const auto&) {}, {{{"framesDelivered", 6}}, allSix}},
        {"Loss", [](Burst& b, const auto&) { b.frames[1].erase(b.frames[1].begin() + 5); },
         {{{"framesDelivered", 5}, {"framesIncomplete", 1}}, allButTwo}},
        {"LossOfTheLastDatagram", [](Burst& b, const auto&) { b.frames[1].pop_back(); },
         {{{"framesDelivered", 5}, {"framesIncomplete", 1}}, allButTwo}},
        {"CrcFailure", [](Burst& b, const auto&) { b.frames[1][3][40] ^= 0x10; },
         {{{"framesDelivered", 5}, {"framesIncomplete", 1}, {"datagramsCrcFailed", 1}}, allButTwo}},
        {"ShortDatagram", [](Burst& b, const auto&) { b.frames[1][3].resize(b.frames[1][3].size() - 10); },
         {{{"framesDelivered", 5}, {"framesIncomplete", 1}, {"datagramsLengthMismatch", 1}}, allButTwo}},
        {"TooLarge",
         [](Burst& b, const auto&) { b.frames[1].insert(b.frames[1].begin() + 2, Datagram(40000, 0x01)); },
         {{{"framesDelivered", 6}, {"datagramsTooLarge", 1}}, allSix}},
        // A copy of a packet of frame 2 with other bytes, from another sender:
        // refused, so frame 2 still comes out bit-exact.
        {"ForeignSender",
         [](Burst& b, const auto&) {
             Datagram d = b.frames[1][0];
             for (size_t i = 32; i < d.size(); ++i) d[i] = 0xEE;
             setCrc(d);
             b.foreign = {d, d};
         },
         {{{"framesDelivered", 6}, {"datagramsForeign", 2}}, allSix}},
        // A copy while frame 2 is collected, one of frame 1 after it was
        // assembled: both counted, neither costs a frame.
        {"Repeats",
         [](Burst& b, const auto&) {
             const Datagram again = b.frames[1][4];
             b.frames[1].insert(b.frames[1].begin() + 5, again);
             b.frames[1].insert(b.frames[1].begin() + 1, b.frames[0][7]);
         },
         {{{"framesDelivered", 6}, {"datagramsRepeated", 2}}, allSix}},
        {"OutOfRange",
         [](Burst& b, const auto&) {
             Datagram v2 = b.frames[1][2];
             v2[1] = 2;
             setCrc(v2);
             b.frames[1].insert(b.frames[1].begin() + 1,
                                {strayDatagram(2, 40000), v2, Datagram(20, 0), strayDatagram(2, 32767, 4096)});
         },
         // 32767 x 4096 bytes would pass the storage bound of one frame;
         // where the buffers grow, that datagram is the first above 2048
         // bytes, so it is lost as too large before its index is read.
         {buffersGrow ? Counts{{"framesDelivered", 6}, {"datagramsOutOfRange", 3}, {"datagramsTooLarge", 1}}
                      : Counts{{"framesDelivered", 6}, {"datagramsOutOfRange", 4}},
          allSix}},
        // 128-byte packets, more to a frame than the first slots: the first
        // frame's header announces them, so no frame is lost to the growth.
        {"MorePacketsThanTheFirstSlots",
         [](Burst& b, const sim::net::FrameHeaderValues& h) {
             for (uint16_t counter = 1; counter <= 6; ++counter)
                 b.frames[counter - 1] = sim::net::splitIntoDatagrams(b.frameBytes(counter, h), counter, 128, true);
         },
         {{{"framesDelivered", 6}}, allSix}},
        // Every datagram fine, but the frame header's own checksum is not.
        {"DecodeFailure",
         [](Burst& b, const sim::net::FrameHeaderValues& h) {
             auto bytes = b.frameBytes(2, h);
             bytes[20] ^= 0xFF;
             b.frames[1] = sim::net::splitIntoDatagrams(bytes, 2, smallPayload, true);
         },
         {{{"framesDelivered", 5}, {"framesDecodeFailed", 1}}, allButTwo}},
    };
}

class StatisticsFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(StatisticsFaults, ExactCounts) {
    const FaultCase& k = GetParam();
    if (std::string(k.name) == "ForeignSender" && !sim::net::sock::sendsFromBoundAddress({127, 0, 0, 254}))
        GTEST_SKIP() << "this host's sockets (wine's) do not send from 127.0.0.254 when bound to it";
    StreamSetup s;
    s.queueLength = 16;
    s.stream.geometry = smallScene;
    StreamRig rig(s);
    ASSERT_EQ(rig.status, VYO_StatusOk);
    const sim::net::FrameHeaderValues h = rig.streamer->currentHeaderValues();
    Burst b = cleanBurst(h);
    k.fault(b, h);
    const Datagrams order = sendOrder(b);
    uint64_t datagrams = order.size() + b.foreign.size(), bytes = bytesTaken(order);
    for (const Datagram& d : b.foreign) bytes += d.size();

    rig.streamer->sendDatagrams({order.begin(), order.begin() + static_cast<std::ptrdiff_t>(b.frames[0].size())});
    sendForeign(rig, b.foreign);
    rig.streamer->sendDatagrams({order.begin() + static_cast<std::ptrdiff_t>(b.frames[0].size()), order.end()});
    ASSERT_TRUE(waitForStatistics(rig.handle, [&](const VYO_StreamStatistics& st) {
        return st.lastFrameCounter == 6 && st.datagramsReceived == datagrams;
    })) << "datagrams received: " << statisticsOf(rig.handle).datagramsReceived << " of " << datagrams;

    std::map<std::string, uint64_t> want = countersOf(VYO_StreamStatistics{});
    for (const auto& [name, value] : k.expected.counters) want[name] = value;
    want["datagramsReceived"] = datagrams;
    want["bytesReceived"] = bytes;
    const VYO_StreamStatistics got = statisticsOf(rig.handle);
    EXPECT_EQ(countersOf(got), want);
    EXPECT_EQ(got.lastFrameCounter, 6u);
    EXPECT_NE(got.lastFrameHostTimeUs, 0u);

    std::vector<uint32_t> delivered;
    while (FramePtr f = rig.next(1)) {
        expectSceneFrame(*f, smallScene, h.imageMode);
        delivered.push_back(f->frameCounter);
    }
    EXPECT_EQ(delivered, k.expected.delivered);
}

INSTANTIATE_TEST_SUITE_P(Faults, StatisticsFaults, ::testing::ValuesIn(faultCases()),
                         [](const auto& info) { return info.param.name; });

// Frames of three small datagrams, as a camera restarted with the same
// counters sends them: the images' bytes tell the counter and the run.
constexpr sim::net::SceneGeometry tinyScene{.width = 16, .height = 8, .width4096 = 8, .height4096 = 4};
constexpr size_t tinyImageBytes = size_t{16} * 8 * 2;

struct RunFrame {
    uint16_t counter;
    int run;
    bool lossy = false; // its datagram 1 never comes
};

std::vector<uint8_t> runFrameBytes(const RunFrame& f) {
    sim::net::FrameHeaderValues h;
    h.imageMode = 0;
    std::vector<uint8_t> bytes = sim::net::encodeSceneFrame(tinyScene, h, f.counter);
    for (size_t i = 64; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + f.counter * 13 + f.run * 101);
    return bytes;
}

Datagrams runDatagrams(const std::vector<RunFrame>& frames) {
    Datagrams out;
    for (const RunFrame& f : frames) {
        Datagrams d = sim::net::splitIntoDatagrams(runFrameBytes(f), f.counter, 400, true);
        if (d.size() != 3) ADD_FAILURE() << "a frame of " << d.size() << " datagrams";
        if (f.lossy) d.erase(d.begin() + 1);
        out.insert(out.end(), d.begin(), d.end());
    }
    return out;
}

std::vector<RunFrame> runOf(int run, uint16_t first, uint16_t last, int lossy = -1) {
    std::vector<RunFrame> out;
    for (uint16_t c = first; c <= last; ++c) out.push_back({c, run, c == lossy});
    return out;
}

struct RestartCase {
    const char* name;
    std::vector<RunFrame> before, after; // the camera's two runs
    bool silence; // the stream falls silent between them (the camera took a while to start again)
};

void PrintTo(const RestartCase& k, std::ostream* os) { *os << k.name; }

class StatisticsCameraRestart : public ::testing::TestWithParam<RestartCase> {};

// The camera sends frames 1 to 10 with frame 5 short of a datagram, then
// starts again under the same counters with other bytes: frame 5 is counted
// incomplete, every other frame comes out with its own run's bytes, and
// the second run's frame 5 holds none of the first run's.
TEST_P(StatisticsCameraRestart, NoFrameHoldsAnotherRunsBytes) {
    const RestartCase& k = GetParam();
    StreamSetup s;
    s.queueLength = 32;
    StreamRig rig(s);
    ASSERT_EQ(rig.status, VYO_StatusOk);
    const RunFrame last{100, 2}; // once it is in, everything before it has been taken
    const Datagrams before = runDatagrams(k.before), after = runDatagrams(k.after), end = runDatagrams({last});
    rig.streamer->sendDatagrams(before);
    if (k.silence) {
        // The frame still held is given up once the stream is silent.
        ASSERT_TRUE(waitForStatistics(rig.handle,
                                      [](const VYO_StreamStatistics& st) { return st.framesIncomplete == 1; }))
            << "frames incomplete: " << statisticsOf(rig.handle).framesIncomplete;
    }
    rig.streamer->sendDatagrams(after);
    rig.streamer->sendDatagrams(end);
    ASSERT_TRUE(
        waitForStatistics(rig.handle, [](const VYO_StreamStatistics& st) { return st.lastFrameCounter == 100; }));

    std::vector<RunFrame> whole;
    for (const auto* run : {&k.before, &k.after})
        std::copy_if(run->begin(), run->end(), std::back_inserter(whole), [](const RunFrame& f) { return !f.lossy; });
    whole.push_back(last);
    std::map<std::string, uint64_t> want = countersOf(VYO_StreamStatistics{});
    want["framesDelivered"] = whole.size();
    want["framesIncomplete"] = 1;
    want["datagramsReceived"] = before.size() + after.size() + end.size();
    want["bytesReceived"] = bytesTaken(before) + bytesTaken(after) + bytesTaken(end);
    EXPECT_EQ(countersOf(statisticsOf(rig.handle)), want);

    for (const RunFrame& w : whole) {
        SCOPED_TRACE("frame " + std::to_string(w.counter) + " of run " + std::to_string(w.run));
        FramePtr f = rig.next(1);
        ASSERT_TRUE(f);
        ASSERT_EQ(f->frameCounter, w.counter);
        ASSERT_EQ(f->channelCount, 4u);
        const std::vector<uint8_t> bytes = runFrameBytes(w);
        for (uint32_t c = 0; c < 4; ++c) {
            ASSERT_EQ(channelBytes(*f->channels[c]), tinyImageBytes);
            const uint8_t* image = bytes.data() + 64 + c * tinyImageBytes;
            EXPECT_TRUE(std::equal(image, image + tinyImageBytes, f->channels[c]->data)) << "channel " << c;
        }
    }
    EXPECT_FALSE(rig.next(1));
}

INSTANTIATE_TEST_SUITE_P(Runs, StatisticsCameraRestart,
                         ::testing::Values(RestartCase{"AtOnce", runOf(0, 1, 10, 5), runOf(1, 1, 10), false},
                                           RestartCase{"AfterASilence", runOf(0, 1, 5, 5), runOf(1, 5, 10), true}),
                         [](const auto& info) { return info.param.name; });

// A frame callback that holds the data thread until released, so the
// frames sent meanwhile meet a full queue all at once.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    int entered = 0;
    VYO_Status statisticsInside = VYO_StatusRuntimeError;
    uint32_t lastCounterInside = 0;
};
// Each test's Gate is declared before its rig, so it outlives the handle
// and every callback the data thread makes.
std::atomic<Gate*> gate{nullptr};

void openGate(Gate& g) {
    {
        std::lock_guard lock(g.mutex);
        g.open = true;
    }
    g.cv.notify_all();
}

// Declared after the rig: a test that ends early (a failed assertion, a
// frame that came late) opens the gate before the handle is closed, so the
// close does not wait for a callback held forever.
struct GateOpener {
    Gate& g;
    ~GateOpener() { openGate(g); }
};

void VYO_CALL heldFrame(VYO_Handle h, VYO_Frame* f) {
    Gate* const g = gate.load();
    // The statistics already count the frame a callback is given.
    VYO_StreamStatistics s{};
    s.structSize = sizeof s;
    const VYO_Status st = VYOgetStreamStatistics(h, &s);
    std::unique_lock lock(g->mutex);
    if (g->entered++ == 0) {
        g->statisticsInside = st;
        g->lastCounterInside = st == VYO_StatusOk && s.lastFrameCounter == f->frameCounter ? f->frameCounter : 0;
    }
    g->cv.notify_all();
    g->cv.wait(lock, [g] { return g->open; });
}

struct QueueCase {
    const char* name;
    VYO_QueueMode mode;
    std::vector<uint32_t> left; // what the queue of 2 holds after frames 1 to 6
};

class StatisticsSlowCallback : public ::testing::TestWithParam<QueueCase> {};

TEST_P(StatisticsSlowCallback, FullQueueDropsAreCounted) {
    Gate g;
    gate = &g;
    StreamSetup s;
    s.queueLength = 2;
    s.queueMode = GetParam().mode;
    s.frameArrivedEx = heldFrame;
    StreamRig rig(s);
    GateOpener opener{g};
    ASSERT_EQ(rig.status, VYO_StatusOk);
    const sim::net::FrameHeaderValues h = rig.streamer->currentHeaderValues();
    const Burst b = cleanBurst(h);
    const Datagrams order = sendOrder(b);
    rig.streamer->sendDatagrams(b.frames[0]);
    {
        std::unique_lock lock(g.mutex);
        ASSERT_TRUE(g.cv.wait_for(lock, std::chrono::seconds(20), [&] { return g.entered == 1; }));
    }
    EXPECT_EQ(g.statisticsInside, VYO_StatusOk);
    EXPECT_EQ(g.lastCounterInside, 1u);
    rig.streamer->sendDatagrams({order.begin() + static_cast<std::ptrdiff_t>(b.frames[0].size()), order.end()});
    openGate(g);
    ASSERT_TRUE(waitForStatistics(rig.handle, [](const VYO_StreamStatistics& st) { return st.lastFrameCounter == 6; }));
    const VYO_StreamStatistics got = statisticsOf(rig.handle);
    EXPECT_EQ(got.framesDelivered, 6u);
    EXPECT_EQ(got.framesQueueDropped, 4u);
    EXPECT_EQ(got.framesIncomplete, 0u);
    EXPECT_EQ(got.datagramsReceived, order.size());
    std::vector<uint32_t> left;
    while (FramePtr f = rig.next(1)) left.push_back(f->frameCounter);
    EXPECT_EQ(left, GetParam().left);
}

INSTANTIATE_TEST_SUITE_P(Modes, StatisticsSlowCallback,
                         ::testing::Values(QueueCase{"ReplaceOldest", VYO_QueueModeReplaceOldest, {5, 6}},
                                           QueueCase{"DiscardNewest", VYO_QueueModeDiscardNewest, {1, 2}}),
                         [](const auto& info) { return info.param.name; });

// A camera whose datagrams are larger than the first buffers of a growing
// batch (3000 bytes) sends frames A and B in one burst, which the data
// thread takes while it is held in a callback: B arrives, and A too where
// the buffers hold the largest datagram from the start; where they grow,
// only A's first datagram is lost (and with it A).
TEST(StatisticsReceiveBuffer, LargeDatagramsOfOneBatchAllArrive) {
    Gate g;
    gate = &g;
    StreamSetup s;
    s.queueLength = 4;
    s.frameArrivedEx = heldFrame;
    StreamRig rig(s);
    GateOpener opener{g};
    ASSERT_EQ(rig.status, VYO_StatusOk);
    const sim::net::FrameHeaderValues h = rig.streamer->currentHeaderValues();
    const size_t first = sendSmallFrame(rig, 1);
    {
        std::unique_lock lock(g.mutex);
        ASSERT_TRUE(g.cv.wait_for(lock, std::chrono::seconds(20), [&] { return g.entered == 1; }));
    }
    Datagrams burst;
    for (uint16_t counter : {2, 3}) {
        const Datagrams d = sim::net::splitIntoDatagrams(sim::net::encodeSceneFrame(smallScene, h, counter), counter, 2968, true);
        ASSERT_EQ(d.front().size(), 3000u);
        burst.insert(burst.end(), d.begin(), d.end());
    }
    rig.streamer->sendDatagrams(burst);
    openGate(g);
    const std::vector<uint32_t> want = buffersGrow ? std::vector<uint32_t>{1, 3} : std::vector<uint32_t>{1, 2, 3};
    std::vector<uint32_t> got;
    for (size_t n = 0; n < want.size(); ++n) {
        FramePtr f = rig.next(10000);
        ASSERT_TRUE(f) << "frame " << n;
        expectSceneFrame(*f, smallScene, h.imageMode);
        got.push_back(f->frameCounter);
    }
    EXPECT_EQ(got, want);
    ASSERT_TRUE(waitForStatistics(rig.handle, [&](const VYO_StreamStatistics& st) {
        return st.datagramsReceived == first + burst.size();
    })) << "datagrams received: " << statisticsOf(rig.handle).datagramsReceived;
    const VYO_StreamStatistics st = statisticsOf(rig.handle);
    EXPECT_EQ(st.datagramsTooLarge, buffersGrow ? 1u : 0u);
    EXPECT_EQ(st.framesDelivered, want.size());
}

// The record sizes callers of other versions pass, and the argument checks.
TEST(StatisticsRecord, SmallerRecordGetsWhatFitsLargerGetsZeros) {
    Gate g;
    g.open = true;
    gate = &g;
    StreamSetup s;
    s.frameArrivedEx = heldFrame;
    StreamRig rig(s);
    ASSERT_EQ(rig.status, VYO_StatusOk);
    sendSmallFrame(rig, 9);
    ASSERT_TRUE(waitForStatistics(rig.handle, [](const VYO_StreamStatistics& st) { return st.framesDelivered == 1; }));

    // An older caller knew only the fields up to framesIncomplete.
    struct {
        VYO_StreamStatistics record;
        unsigned char guard[16];
    } old;
    std::memset(&old, 0xAB, sizeof old);
    // A size that ends inside a field (framesDecodeFailed) gets the fields before it only.
    old.record.structSize = offsetof(VYO_StreamStatistics, framesDecodeFailed) + 4;
    ASSERT_EQ(VYOgetStreamStatistics(rig.handle, &old.record), VYO_StatusOk);
    EXPECT_EQ(old.record.reserved, 0xABABABABu);
    EXPECT_EQ(old.record.framesDelivered, 1u);
    EXPECT_EQ(old.record.framesIncomplete, 0u);
    const auto* raw = reinterpret_cast<const unsigned char*>(&old);
    for (size_t i = offsetof(VYO_StreamStatistics, framesDecodeFailed); i < sizeof old; ++i)
        ASSERT_EQ(raw[i], 0xAB) << "byte " << i << " written";

    // A newer caller's record is longer: the part beyond ours reads as 0.
    struct {
        VYO_StreamStatistics record;
        uint64_t later[2];
    } newer;
    std::memset(&newer, 0xCD, sizeof newer);
    newer.record.structSize = sizeof newer;
    ASSERT_EQ(VYOgetStreamStatistics(rig.handle, &newer.record), VYO_StatusOk);
    EXPECT_EQ(newer.record.framesDelivered, 1u);
    EXPECT_EQ(newer.record.lastFrameCounter, 9u);
    EXPECT_EQ(newer.record.datagramsReceived, statisticsOf(rig.handle).datagramsReceived);
    EXPECT_EQ(newer.later[0], 0u);
    EXPECT_EQ(newer.later[1], 0u);

    ASSERT_EQ(VYOresetStreamStatistics(rig.handle), VYO_StatusOk);
    EXPECT_EQ(countersOf(statisticsOf(rig.handle)), countersOf(VYO_StreamStatistics{}));
    EXPECT_EQ(statisticsOf(rig.handle).lastFrameHostTimeUs, 0u);
    // Counting goes on from 0.
    sendSmallFrame(rig, 10);
    ASSERT_TRUE(waitForStatistics(rig.handle, [](const VYO_StreamStatistics& st) { return st.framesDelivered == 1; }));
    EXPECT_EQ(statisticsOf(rig.handle).lastFrameCounter, 10u);
}

TEST(StatisticsRecord, ArgumentChecks) {
    StreamRig rig;
    ASSERT_EQ(rig.status, VYO_StatusOk);
    struct Case {
        const char* name;
        VYO_Handle handle;
        bool record;
        uint32_t structSize;
        VYO_Status expected;
    };
    const Case cases[] = {
        {"NullHandle", nullptr, true, sizeof(VYO_StreamStatistics), VYO_StatusInvalidParameter},
        {"NullRecord", rig.handle, false, 0, VYO_StatusInvalidParameter},
        {"SizeZero", rig.handle, true, 0, VYO_StatusInvalidParameter},
        {"SizeBelowTheFirstTwoFields", rig.handle, true, 7, VYO_StatusInvalidParameter},
        {"JustTheFirstTwoFields", rig.handle, true, 8, VYO_StatusOk},
        {"Full", rig.handle, true, sizeof(VYO_StreamStatistics), VYO_StatusOk},
    };
    for (const Case& c : cases) {
        VYO_StreamStatistics s{};
        s.structSize = c.structSize;
        EXPECT_EQ(VYOgetStreamStatistics(c.handle, c.record ? &s : nullptr), c.expected) << c.name;
    }
    EXPECT_EQ(VYOresetStreamStatistics(nullptr), VYO_StatusInvalidParameter);
}

// While VYOclose waits for a frame callback to return, the handle is closing.
TEST(StatisticsRecord, ClosingHandleIsRefused) {
    Gate g;
    gate = &g;
    StreamSetup s;
    s.frameArrivedEx = heldFrame;
    StreamRig rig(s);
    GateOpener opener{g};
    ASSERT_EQ(rig.status, VYO_StatusOk);
    sendSmallFrame(rig, 1);
    {
        std::unique_lock lock(g.mutex);
        ASSERT_TRUE(g.cv.wait_for(lock, std::chrono::seconds(20), [&] { return g.entered == 1; }));
    }
    VYO_Handle h = rig.handle;
    std::thread closer([&] { EXPECT_EQ(VYOclose(&rig.handle), VYO_StatusOk); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (VYOisRunning(h) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    VYO_StreamStatistics st{};
    st.structSize = sizeof st;
    EXPECT_EQ(VYOgetStreamStatistics(h, &st), VYO_StatusIllegalOperation);
    EXPECT_EQ(VYOresetStreamStatistics(h), VYO_StatusIllegalOperation);
    openGate(g);
    closer.join();
}

} // namespace
} // namespace vyo::test
