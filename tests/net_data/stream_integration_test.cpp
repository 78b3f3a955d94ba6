// The data path end to end against the simulated camera: frames arrive
// complete and bit-exact in every image mode and under stream faults, and
// only valid frames are ever delivered.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim_socket.h"
#include "stream_fixture.h"
#include "test_encoder.h"
#include "eventually.h"

namespace vyo::test {
namespace {

struct ModeCase {
    const char* name;
    VYO_FrameMode frameMode; // set through the library (0: leave the register)
    int imageModeOverride;   // -1: the register decides
    uint16_t expectedImageMode;
};

class StreamModes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(StreamModes, FramesAreBitExact) {
    const ModeCase& k = GetParam();
    StreamSetup s;
    s.stream.framesPerSecond = 60;
    s.stream.imageMode = k.imageModeOverride;
    StreamRig rig(s);
    ASSERT_EQ(rig.status, VYO_StatusOk);
    if (k.frameMode != 0) {
        ASSERT_EQ(VYOsetFrameMode(rig.handle, k.frameMode), VYO_StatusOk);
    }
    rig.streamer->start();
    rig.expectSceneFrames(3, k.expectedImageMode);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, StreamModes,
    ::testing::Values(ModeCase{"FrameMode1", 1, -1, 0}, ModeCase{"FrameMode3", 3, -1, 3},
                      ModeCase{"FrameMode4", 4, -1, 4}, ModeCase{"FrameMode5", 5, -1, 2},
                      ModeCase{"FrameMode7", 7, -1, 7}, ModeCase{"ImageMode1", 0, 1, 1},
                      ModeCase{"ImageMode5", 0, 5, 5}, ModeCase{"ImageMode6", 0, 6, 6},
                      ModeCase{"ImageMode8", 0, 8, 8}, ModeCase{"ImageMode9", 0, 9, 9},
                      ModeCase{"ImageMode10", 0, 10, 10}, ModeCase{"ImageMode11", 0, 11, 11},
                      ModeCase{"ImageMode12", 0, 12, 12}, ModeCase{"ImageMode13", 0, 13, 13}),
    [](const auto& info) { return info.param.name; });

// The distance a mode-1 frame carries is the length of the (X, Y, Z) a
// mode-3 frame of the same counter carries: both modes show one scene.
TEST(StreamFrames, DistanceIsTheLengthOfTheCoordinatesOfTheSameFrame) {
    // Two cameras, as a handle takes each frame counter once.
    StreamSetup s1, s3;
    s1.stream.imageMode = 0;
    s3.stream.imageMode = 3;
    StreamRig mode1(s1), mode3(s3);
    ASSERT_EQ(mode1.status, VYO_StatusOk);
    ASSERT_EQ(mode3.status, VYO_StatusOk);
    ASSERT_TRUE(mode1.prime());
    ASSERT_TRUE(mode3.prime());
    for (uint16_t counter : {60001, 60007, 60041}) { // after prime()'s frame 60000
        SCOPED_TRACE("frame " + std::to_string(counter));
        mode1.streamer->sendFrame(counter);
        mode3.streamer->sendFrame(counter);
        FramePtr distances = mode1.next(), coordinates = mode3.next();
        ASSERT_TRUE(distances && coordinates);
        ASSERT_EQ(distances->frameCounter, counter);
        ASSERT_EQ(coordinates->frameCounter, counter);
        void *d, *x, *y, *z;
        VYO_DataFormat format;
        VYO_Unit unit;
        uint16_t w, h, w3, h3;
        ASSERT_EQ(VYOgetDistances(distances.get(), &d, &format, &unit, &w, &h), VYO_StatusOk);
        ASSERT_EQ(VYOgetXYZcoordinates(coordinates.get(), &x, &y, &z, &format, &unit, &w3, &h3), VYO_StatusOk);
        ASSERT_EQ(w, w3);
        ASSERT_EQ(h, h3);
        int worse = 0;
        for (size_t p = 0; p < size_t{w} * h; ++p) {
            const double px = static_cast<const int16_t*>(x)[p], py = static_cast<const int16_t*>(y)[p],
                         pz = static_cast<const int16_t*>(z)[p];
            const double length = std::sqrt(px * px + py * py + pz * pz);
            if (std::abs(static_cast<const uint16_t*>(d)[p] - length) > 1.0) ++worse;
        }
        EXPECT_EQ(worse, 0) << "pixels whose distance is not the length of (X, Y, Z)";
    }
}

// Pixels the camera could not measure reach the application as the camera
// sent them: distance and coordinates 0, amplitude near 0 (too little light)
// or 0xFFFF (saturated), and the flag bit that says which. Turned off, the
// camera measures every pixel.
TEST(StreamFrames, UnmeasuredPixelsKeepTheirZerosAndFlags) {
    struct Pixel {
        uint32_t x, y;
        uint16_t reason; // flag bits 1 (too little light) and 2 (saturated)
    };
    const Pixel pixels[] = {{0, 0, 0x2}, {19, 19, 0x2}, {120, 96, 0x4}, {129, 105, 0x4}, {20, 20, 0}, {80, 110, 0}};
    for (bool invalid : {true, false}) {
        SCOPED_TRACE(invalid ? "with invalid pixels" : "every pixel measured");
        StreamSetup s0, s5;
        s0.stream.imageMode = 0; // distance, amplitude
        s5.stream.imageMode = 5; // X, Y, Z, flags
        s0.stream.geometry.invalidPixels = s5.stream.geometry.invalidPixels = invalid;
        StreamRig rig0(s0), rig5(s5);
        ASSERT_EQ(rig0.status, VYO_StatusOk);
        ASSERT_EQ(rig5.status, VYO_StatusOk);
        ASSERT_TRUE(rig0.prime());
        ASSERT_TRUE(rig5.prime());
        rig0.streamer->sendFrame(60007);
        rig5.streamer->sendFrame(60007);
        FramePtr f0 = rig0.next(), f5 = rig5.next();
        ASSERT_TRUE(f0 && f5);
        void *d, *a, *x, *y, *z, *flags;
        VYO_DataFormat format;
        VYO_Unit unit;
        uint16_t w, h;
        ASSERT_EQ(VYOgetDistances(f0.get(), &d, &format, &unit, &w, &h), VYO_StatusOk);
        ASSERT_EQ(VYOgetAmplitudes(f0.get(), &a, &format, &unit, &w, &h), VYO_StatusOk);
        ASSERT_EQ(VYOgetXYZcoordinates(f5.get(), &x, &y, &z, &format, &unit, &w, &h), VYO_StatusOk);
        ASSERT_EQ(VYOgetFlags(f5.get(), &flags, &format, &unit, &w, &h), VYO_StatusOk);
        ASSERT_EQ(w, 160);
        size_t zeros = 0;
        for (size_t p = 0; p < size_t{w} * h; ++p) zeros += static_cast<const uint16_t*>(d)[p] == 0 ? 1 : 0;
        EXPECT_EQ(zeros, invalid ? 20u * 20u + 10u * 10u : 0u);
        for (const Pixel& px : pixels) {
            SCOPED_TRACE("pixel " + std::to_string(px.x) + "," + std::to_string(px.y));
            const size_t p = size_t{px.y} * w + px.x;
            const uint16_t reason = invalid ? px.reason : 0;
            const uint16_t distance = static_cast<const uint16_t*>(d)[p];
            const uint16_t amplitude = static_cast<const uint16_t*>(a)[p];
            const uint16_t flag = static_cast<const uint16_t*>(flags)[p];
            EXPECT_EQ(flag & 0x6, reason);
            const bool zeroPoint = static_cast<const int16_t*>(x)[p] == 0 && static_cast<const int16_t*>(y)[p] == 0 &&
                                   static_cast<const int16_t*>(z)[p] == 0;
            EXPECT_EQ(zeroPoint, reason != 0);
            if (reason == 0) {
                EXPECT_GT(distance, 2900);
                EXPECT_LT(amplitude, 2300);
            } else {
                EXPECT_EQ(distance, 0);
                if (reason == 0x2) EXPECT_LT(amplitude, 10);
                else EXPECT_EQ(amplitude, 0xFFFF);
            }
        }
    }
}

// Microseconds of the real-time clock the frames' host time stamps use. Some
// clocks (wine's) tick coarser than the library's: allow for one tick after.
uint64_t realTimeUs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}
constexpr uint64_t coarseClockUs = 20000;

// Each frame carries when it arrived on the host, by the real-time clock,
// beside the camera's own time stamp.
TEST(StreamFrames, FramesCarryTheirHostArrivalTime) {
    StreamSetup s;
    StreamRig rig(s);
    ASSERT_EQ(rig.status, VYO_StatusOk);
    ASSERT_TRUE(rig.prime());
    uint64_t previous = 0;
    for (uint16_t counter : {60001, 60002, 60003}) {
        const uint64_t before = realTimeUs();
        rig.streamer->sendFrame(counter);
        FramePtr f = rig.next();
        const uint64_t after = realTimeUs();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->frameCounter, counter);
        EXPECT_GE(f->hostTimeStamp + coarseClockUs, before);
        EXPECT_LE(f->hostTimeStamp, after + coarseClockUs);
        EXPECT_GE(f->hostTimeStamp, previous);
        previous = f->hostTimeStamp;
    }
}

TEST(StreamFrames, LargestResolutionWithSmallPacketsAndNoCrc) {
    StreamSetup s;
    s.stream.geometry = {.width = 640, .height = 480, .width4096 = 320, .height4096 = 240};
    s.stream.packetPayload = 1000;
    s.stream.crc = false;
    s.stream.framesPerSecond = 10;
    // Over 1000 datagrams a frame: under wine, whose every socket call is
    // a round trip to its server, the receiver keeps up only with a slower
    // camera (measured: 3000 datagrams/s pass, 10000 do not).
    if (vyo::os::underWine()) s.stream.linkBitsPerSecond = 25e6; // about 3000 of these datagrams a second
    StreamRig rig(s);
    ASSERT_EQ(rig.status, VYO_StatusOk);
    rig.streamer->start();
    rig.expectSceneFrames(2);
}

// Datagrams larger than the receive buffer grow it (the ones that did not
// fit are lost); up to 32768 bytes, after which frames come through whole.
class DatagramSizes : public ::testing::TestWithParam<uint32_t> {};

TEST_P(DatagramSizes, BufferGrowsAndFramesArrive) {
    StreamSetup s;
    s.stream.packetPayload = GetParam();
    s.stream.framesPerSecond = 60;
    StreamRig rig(s);
    ASSERT_EQ(rig.status, VYO_StatusOk);
    rig.streamer->start();
    rig.expectSceneFrames(3);
}

INSTANTIATE_TEST_SUITE_P(Payloads, DatagramSizes, ::testing::Values(2968u, 8000u, 32736u),
                         [](const auto& info) { return "Payload" + std::to_string(info.param); });

struct FaultCase {
    const char* name;
    sim::StreamFaults faults;
    int framesWanted; // complete frames to see within the stream
};

class StreamFaultsTest : public ::testing::TestWithParam<FaultCase> {};

// Only frames that are bit-exact may come out; enough of them must.
TEST_P(StreamFaultsTest, OnlyValidFramesAreDelivered) {
    const FaultCase& k = GetParam();
    StreamSetup s;
    s.stream.framesPerSecond = 100;
    StreamRig rig(s);
    ASSERT_EQ(rig.status, VYO_StatusOk);
    rig.streamer->setFaults(k.faults);
    rig.streamer->start();
    int good = 0;
    while (good < k.framesWanted) {
        FramePtr f = rig.next(5000);
        ASSERT_TRUE(f) << "only " << good << " frames after " << rig.streamer->framesSent() << " sent";
        rig.expectScene(*f);
        if (::testing::Test::HasFailure()) return;
        ++good;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, StreamFaultsTest,
    ::testing::Values(FaultCase{"Loss", {.dropShare = 0.004}, 10}, FaultCase{"Reorder", {.reorderWindow = 24}, 10},
                      FaultCase{"Duplicates", {.duplicateShare = 0.05}, 10},
                      FaultCase{"Corruption", {.corruptShare = 0.004}, 10},
                      FaultCase{"Truncation", {.truncateShare = 0.004}, 10},
                      FaultCase{"OversizeDatagrams", {.oversizeEvery = 150}, 10},
                      FaultCase{"IndexBeyondLargestCapacity", {.beyondCapacityEvery = 50}, 10},
                      FaultCase{"InterleavedPairs", {.interleavePairs = true}, 10},
                      FaultCase{"Everything",
                                {.dropShare = 0.002, .duplicateShare = 0.02, .corruptShare = 0.002,
                                 .truncateShare = 0.002, .reorderWindow = 8, .oversizeEvery = 500},
                                10}),
    [](const auto& info) { return info.param.name; });

// A packet index the slots cannot hold (but below the largest capacity)
// costs the frames in flight, then streaming recovers.
TEST(StreamFrames, RecoversAfterSlotCapacityGrowth) {
    StreamSetup s;
    s.stream.framesPerSecond = 60;
    StreamRig rig(s);
    ASSERT_EQ(rig.status, VYO_StatusOk);
    rig.streamer->setFaults({.beyondCapacityEvery = 250, .beyondCapacityIndex = 3000});
    rig.streamer->start();
    // Once the capacity covers index 3000 (after six doublings) frames come through.
    rig.expectSceneFrames(5, 0, 10000);
}

TEST(StreamFrames, CounterRestartAndWrapKeepFramesComing) {
    StreamSetup s;
    s.stream.framesPerSecond = 100;
    s.stream.firstFrameCounter = 500;
    StreamRig rig(s);
    ASSERT_EQ(rig.status, VYO_StatusOk);
    rig.streamer->start();
    ASSERT_TRUE(rig.next());
    // Backwards, as after a camera restart: frames of the new counters come.
    rig.streamer->setNextFrameCounter(3);
    bool restarted = false;
    for (int n = 0; n < 60 && !restarted; ++n) {
        FramePtr f = rig.next();
        ASSERT_TRUE(f);
        rig.expectScene(*f);
        restarted = f->frameCounter < 400;
    }
    EXPECT_TRUE(restarted);
    // Across the wrap at 65535.
    rig.streamer->setNextFrameCounter(65533);
    bool high = false, wrapped = false;
    for (int n = 0; n < 80 && !wrapped; ++n) {
        FramePtr f = rig.next();
        ASSERT_TRUE(f);
        rig.expectScene(*f);
        high = high || f->frameCounter >= 65533;
        wrapped = high && f->frameCounter < 10;
    }
    EXPECT_TRUE(wrapped);
}

TEST(StreamFrames, PauseAndResume) {
    StreamSetup s;
    s.stream.framesPerSecond = 50;
    StreamRig rig(s);
    ASSERT_EQ(rig.status, VYO_StatusOk);
    rig.streamer->start();
    ASSERT_TRUE(rig.next());
    rig.streamer->pause();
    // Drain what was in flight; then nothing comes.
    while (rig.next(300)) {
    }
    EXPECT_FALSE(rig.next(200));
    rig.streamer->resume();
    FramePtr f = rig.next();
    ASSERT_TRUE(f);
    rig.expectScene(*f);
}

// Frames per second seen through the library over about windowMs: frame
// counters passed against time, so frames lost on the way do not count
// against the rate. Whatever was queued before is drained first.
double measuredFrameRate(StreamRig& rig, uint32_t windowMs) {
    while (rig.next(1)) {
    }
    FramePtr first = rig.next();
    if (!first) return 0;
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = std::chrono::steady_clock::duration{};
    uint16_t passed = 0;
    while (elapsed < std::chrono::milliseconds(windowMs)) {
        FramePtr f = rig.next();
        if (!f) return 0;
        passed = static_cast<uint16_t>(f->frameCounter - first->frameCounter);
        elapsed = std::chrono::steady_clock::now() - start;
    }
    return passed / std::chrono::duration<double>(elapsed).count();
}

// Without a rate of its own the camera streams at its frame-rate register's
// rate, and follows the register when the library sets it.
TEST(StreamFrames, RateFollowsTheFrameRateRegister) {
    StreamRig rig;
    ASSERT_EQ(rig.status, VYO_StatusOk);
    float rate = 0;
    ASSERT_EQ(VYOgetFrameRate(rig.handle, &rate), VYO_StatusOk);
    EXPECT_EQ(rate, 25.0f);
    // Under wine the receive falls behind 50 frames/s on a loaded machine and
    // the backlog still arrives once the rate is down; 20 leaves none.
    ASSERT_EQ(VYOsetFrameRate(rig.handle, vyo::os::underWine() ? 20.0f : 50.0f), VYO_StatusOk);
    rig.streamer->start();
    const double fast = measuredFrameRate(rig, 600);
    ASSERT_EQ(VYOsetFrameRate(rig.handle, 4), VYO_StatusOk);
    const double slow = measuredFrameRate(rig, 1200);
    EXPECT_GT(slow, 0);
    EXPECT_LT(slow, 10);
    EXPECT_GT(fast, 2 * slow);
}

// The simulated link spreads a frame's datagrams over their wire time (a
// lower bound: a loaded host only makes sending slower); back to back, the
// frame still arrives whole.
TEST(StreamFrames, LinkRateSpreadsAFrameOverItsWireTime) {
    for (double bitsPerSecond : {0.0, 1e8, 2e8}) {
        SCOPED_TRACE(bitsPerSecond);
        StreamSetup s;
        s.stream.linkBitsPerSecond = bitsPerSecond;
        StreamRig rig(s);
        ASSERT_EQ(rig.status, VYO_StatusOk);
        ASSERT_TRUE(rig.prime());
        const auto datagrams = sim::splitIntoDatagrams(
            sim::encodeSceneFrame(rig.streamer->geometry(), rig.streamer->currentHeaderValues(), 7), 7, 1472, true);
        double wireBits = 0;
        for (const auto& d : datagrams) wireBits += 8.0 * sim::wireBytesOf(d.size());
        const auto start = std::chrono::steady_clock::now();
        rig.streamer->sendFrame(7);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (bitsPerSecond > 0) {
            EXPECT_GE(took, 0.8 * wireBits / bitsPerSecond);
        }
        FramePtr f = rig.next();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->frameCounter, 7u);
        expectSceneFrame(*f, rig.streamer->geometry(), 0);
    }
}

TEST(StreamFrames, OverUdpControlToo) {
    StreamSetup s;
    s.udpControl = true;
    s.stream.framesPerSecond = 60;
    StreamRig rig(s);
    ASSERT_EQ(rig.status, VYO_StatusOk);
    ASSERT_EQ(VYOsetFrameMode(rig.handle, 3), VYO_StatusOk);
    rig.streamer->start();
    FramePtr f = rig.next();
    ASSERT_TRUE(f);
    rig.expectScene(*f, 3);
}

std::mutex reportMutex;
std::vector<std::string> reports;
void VYO_CALL onReport(VYO_Handle, VYO_EventId id, const char* text) {
    if (id != VYO_EventIdDataInterfaceError) return;
    std::lock_guard lock(reportMutex);
    reports.push_back(text);
}

// What the data thread tells about datagrams and frames it drops.
TEST(StreamFrames, DroppedDatagramsAndFramesAreReported) {
    {
        std::lock_guard lock(reportMutex);
        reports.clear();
    }
    StreamSetup s;
    s.infoEventEx = onReport;
    s.verbosity = 3;
    StreamRig rig(s);
    ASSERT_EQ(rig.status, VYO_StatusOk);
    const std::vector<uint8_t> payload(100, 7);
    auto datagrams = sim::splitIntoDatagrams(payload, 10, 100, true);
    auto corrupt = datagrams[0];
    corrupt[40] ^= 1;
    auto truncated = datagrams[0];
    truncated.resize(120);
    // A complete frame whose header has version 2.
    std::vector<uint8_t> badFrame(64, 0);
    badFrame[3] = 2;
    auto badFrameDatagrams = sim::splitIntoDatagrams(badFrame, 11, 100, true);
    rig.streamer->sendDatagrams({corrupt, truncated, badFrameDatagrams[0]});
    const std::vector<std::string> want{"UDP data: CRC32 miss match",
                                        "UDP data: Did not read expected amount of data  (120)",
                                        "UDP data: Error parsing frame  (-14)"};
    vyo::test::eventually([&] {
        std::lock_guard lock(reportMutex);
        return reports.size() >= want.size();
    });
    std::lock_guard lock(reportMutex);
    EXPECT_EQ(reports, want);
}

// Whether this host delivers multicast sent through loopback to a member
// on loopback; some kernels and containers do not.
bool loopbackMulticastWorks(const uint8_t group[4]) {
    namespace sock = vyo::sim::sock;
    sock::Owned rx(sock::openUdp()), tx(sock::openUdp());
    sock::Endpoint to{sock::anyAddress, 0};
    if (sock::bind(rx.get(), to) != 0) return false;
    to.port = sock::boundPort(rx.get());
    std::memcpy(to.address.data(), group, 4);
    bool ok = sock::joinMulticast(rx.get(), to.address, sock::loopback) == 0;
    sock::setMulticastInterface(tx.get(), sock::loopback);
    char byte = 1;
    ok = ok && sock::sendTo(tx.get(), &byte, 1, to) == 1;
    ok = ok && sock::waitReadable(rx.get(), 300) == 1 && sock::receive(rx.get(), &byte, 1) == 1;
    return ok;
}

TEST(StreamFrames, MulticastOnLoopback) {
    static const uint8_t group[4] = {224, 0, 1, 213};
    if (!loopbackMulticastWorks(group)) GTEST_SKIP() << "this host does not loop multicast back on 127.0.0.1";
    StreamSetup s;
    s.dataAddress = group;
    s.stream.framesPerSecond = 60;
    StreamRig rig(s);
    ASSERT_EQ(rig.status, VYO_StatusOk);
    rig.streamer->start();
    rig.expectSceneFrames(3);
}

// One rule for the whole process: a unicast data port is one handle's alone
// (a second would split its stream), the handles of one multicast group
// share the group's port. A refused open says why and leaves the first as it was.
std::mutex portEventsMutex;
std::vector<std::string> portEvents;
void VYO_CALL recordPortEvent(VYO_Handle, VYO_EventId, const char* text) {
    std::lock_guard lock(portEventsMutex);
    portEvents.emplace_back(text);
}

TEST(StreamFrames, ADataPortIsOneHandlesUnlessOneGroupSharesIt) {
    static const uint8_t groupA[4] = {224, 0, 1, 214}, groupB[4] = {224, 0, 1, 215};
    const uint8_t* unicast = dataLoopback();
    struct Case {
        const char* name;
        const uint8_t* first;
        const uint8_t* second;
        bool shared;
    } cases[] = {
        {"unicast twice", unicast, unicast, false},     {"one group twice", groupA, groupA, true},
        {"two groups", groupA, groupB, false},          {"unicast, then a group", unicast, groupA, false},
        {"a group, then unicast", groupA, unicast, false},
    };
    sim::NetCamSim camera;
    camera.start();
    const uint16_t port = freeUdpPort(unicast);
    auto open = [&](const uint8_t* address, VYO_Handle& h) {
        VYO_Config c;
        VYOinitConfig(&c);
        sim::useTcpControl(c, camera.tcpControlPort());
        sim::useDataStream(c, address, port);
        c.infoEventEx = recordPortEvent;
        c.verbosity = 1;
        return VYOopen(&c, &h);
    };
    const std::string refusal = "VYOopen(): UDP data port " + std::to_string(port) +
                                " is already used by another open handle (only the handles of one multicast group "
                                "share a port)";
    auto refusals = [&] {
        std::lock_guard lock(portEventsMutex);
        return static_cast<int>(std::count(portEvents.begin(), portEvents.end(), refusal));
    };
    for (const Case& k : cases) {
        portEvents.clear();
        VYO_Handle first = nullptr, second = nullptr;
        ASSERT_EQ(open(k.first, first), VYO_StatusOk) << k.name;
        EXPECT_EQ(open(k.second, second), k.shared ? VYO_StatusOk : VYO_StatusInvalidParameter) << k.name;
        EXPECT_EQ(refusals(), k.shared ? 0 : 1) << k.name;
        EXPECT_TRUE(VYOisConnected(first)) << k.name;
        if (second != nullptr) {
            EXPECT_EQ(VYOclose(&second), VYO_StatusOk) << k.name;
        }
        EXPECT_EQ(VYOclose(&first), VYO_StatusOk) << k.name;
        // Free again once the first is closed.
        ASSERT_EQ(open(k.second, second), VYO_StatusOk) << k.name;
        EXPECT_EQ(VYOclose(&second), VYO_StatusOk) << k.name;
    }
}

// A one-image 4 x 2 frame of image mode 0, sized up front. (encodeFrame's
// range insert trips a false array-bounds warning of g++ 12 in this file.)
std::vector<uint8_t> tinyFrame(uint16_t counter) {
    std::vector<uint8_t> frame(64 + 4 * 2 * 2, 0);
    putBe16(frame, 2, 3);
    putBe16(frame, 4, 4);
    putBe16(frame, 6, 2);
    frame[8] = 1;
    putBe16(frame, 16, counter);
    putBe16(frame, 62, referenceCrc16(frame.data() + 2, 60));
    for (size_t i = 64; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i + counter);
    return frame;
}

// Frames are taken only from the camera's address: a well-formed frame from
// another host (127.0.0.2) is dropped, the camera's own goes through.
TEST(StreamFrames, DatagramsFromAnotherSenderAreDropped) {
    if (!vyo::sim::sock::sendsFromBoundAddress({127, 0, 0, 2}))
        GTEST_SKIP() << "this host's sockets (wine's) do not send from 127.0.0.2 when bound to it";
    StreamRig rig;
    ASSERT_EQ(rig.status, VYO_StatusOk);
    auto sendFrom = [&](const char* source, uint16_t counter) {
        const auto frame = tinyFrame(counter);
        namespace sock = vyo::sim::sock;
        sock::Owned s(sock::openUdp());
        sock::Endpoint from;
        EXPECT_TRUE(sock::parseIpv4(source, from.address)) << source;
        EXPECT_EQ(sock::bind(s.get(), from), 0) << source;
        const sock::Endpoint to{rig.dataIp, rig.dataPort};
        for (const auto& d : splitFrame(frame, counter, 1472))
            EXPECT_EQ(sock::sendTo(s.get(), d.data(), d.size(), to), static_cast<long>(d.size()));
    };
    // The data socket opens shortly after VYOopen; resend until a frame shows
    // the path is up, then check what got through.
    FramePtr first;
    for (uint16_t counter = 100; !first && counter < 200; ++counter) {
        sendFrom("127.0.0.2", 7);
        sendFrom("127.0.0.1", counter);
        first = rig.next(100);
    }
    ASSERT_TRUE(first);
    EXPECT_NE(first->frameCounter, 7u);
    sendFrom("127.0.0.2", 8);
    sendFrom("127.0.0.1", 300);
    FramePtr second = rig.next(5000);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->frameCounter, 300u) << "the foreign frame must not come first";
}

} // namespace
} // namespace vyo::test
