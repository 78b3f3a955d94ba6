// Faults of the simulated Ethernet camera that the area suites leave out:
// heavy datagram loss, a foreign sender throwing datagrams with bogus sizes
// and indexes at the data port, and the camera process going away and coming
// back on the same ports. No frame may come out that differs from what the
// camera sent, every call returns, and the handle recovers by itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "sim/netcam/sim_socket.h"
#include "tests/net_data/stream_fixture.h"

namespace vyo::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr sim::net::SceneGeometry smallScene{32, 24, 16, 12}; // 4 images of 1536 bytes: 7 datagrams of 1000

StreamSetup smallStream(double fps) {
    StreamSetup s;
    s.stream.framesPerSecond = fps;
    s.stream.geometry = smallScene;
    s.stream.packetPayload = 1000;
    return s;
}

struct LossCase {
    const char* name;
    double share;
    int framesWanted;
};

class HeavyLoss : public ::testing::TestWithParam<LossCase> {};

TEST_P(HeavyLoss, OnlyWholeFramesComeOut) {
    const LossCase& k = GetParam();
    StreamRig rig(smallStream(400));
    ASSERT_EQ(rig.status, VYO_StatusOk);
    rig.streamer->setFaults({.dropShare = k.share, .seed = 7});
    rig.streamer->start();
    for (int good = 0; good < k.framesWanted; ++good) {
        FramePtr f = rig.next(10000);
        ASSERT_TRUE(f) << "only " << good << " frames after " << rig.streamer->framesSent() << " sent";
        rig.expectScene(*f);
        if (HasFailure()) return;
    }
    // The loss stops: frames flow at the full rate again.
    rig.streamer->setFaults({});
    for (int n = 0; n < 10; ++n) {
        FramePtr f = rig.next(10000);
        ASSERT_TRUE(f);
        rig.expectScene(*f);
    }
}

INSTANTIATE_TEST_SUITE_P(Shares, HeavyLoss,
                         ::testing::Values(LossCase{"OnePercent", 0.01, 30}, LossCase{"FivePercent", 0.05, 30},
                                           LossCase{"TwentyPercent", 0.20, 10}),
                         [](const auto& info) { return info.param.name; });

// Datagrams with a correct CRC from another port: frame counters near the
// camera's, frame sizes that fit nothing, indexes up to the largest, lengths
// that disagree. They may cost the camera's frames in flight but must never
// make one that is not the camera's.
TEST(ForeignSender, BogusSizesAndIndexesNeverMakeAFrame) {
    // The foreign sender shares the camera's address (only its port
    // differs), so the sender check cannot keep it out: the frame-size check
    // must. Where the camera's datagrams leave slowly (under wine) its
    // packets land inside the camera's frames.
    StreamRig rig(smallStream(200));
    ASSERT_EQ(rig.status, VYO_StatusOk);
    rig.streamer->start();
    std::atomic<bool> stop{false};
    std::atomic<long> sent{0};
    std::thread foreign([&] {
        sim::net::sock::Owned s(sim::net::sock::openUdp());
        const sim::net::sock::Endpoint to{rig.dataIp, rig.dataPort};
        std::mt19937 random(3);
        std::vector<uint8_t> d;
        while (!stop) {
            const std::size_t payload = random() % 1200;
            d.assign(32 + payload, 0);
            for (std::size_t i = 32; i < d.size(); ++i) d[i] = static_cast<uint8_t>(random());
            const uint16_t counter = static_cast<uint16_t>(rig.streamer->framesSent() + random() % 4);
            const uint16_t index = static_cast<uint16_t>(random() % 3 == 0 ? random() : random() % 8);
            const uint32_t frameSize = random() % 2 == 0 ? static_cast<uint32_t>(random()) : static_cast<uint32_t>(payload);
            const uint16_t length = static_cast<uint16_t>(random() % 4 == 0 ? random() : payload);
            d[0] = 0, d[1] = 1;
            d[2] = static_cast<uint8_t>(counter >> 8), d[3] = static_cast<uint8_t>(counter);
            d[4] = static_cast<uint8_t>(index >> 8), d[5] = static_cast<uint8_t>(index);
            d[6] = static_cast<uint8_t>(length >> 8), d[7] = static_cast<uint8_t>(length);
            for (int b = 0; b < 4; ++b) d[8 + b] = static_cast<uint8_t>(frameSize >> (24 - 8 * b));
            const uint32_t crc = sim::net::wire::crc32Ieee(d.data(), d.size());
            for (int b = 0; b < 4; ++b) d[12 + b] = static_cast<uint8_t>(crc >> (24 - 8 * b));
            sim::net::sock::sendTo(s.get(), d.data(), d.size(), to);
            ++sent;
            if (sent % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    int good = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while ((good < 20 || sent < 2000) && Clock::now() < deadline) {
        FramePtr f = rig.next(10000);
        if (!f) continue;
        rig.expectScene(*f);
        if (HasFailure()) break;
        ++good;
    }
    stop = true;
    foreign.join();
    EXPECT_GE(good, 20);
    EXPECT_GE(sent.load(), 2000);
}

// The camera process ends and a new one starts on the same ports: the handle
// reconnects by itself, calls work again and frames flow again.
TEST(CameraRestart, SamePortsHandleReconnectsByItself) {
    StreamSetup setup = smallStream(200);
    auto camera = std::make_unique<sim::net::NetCamSim>();
    camera->start();
    const uint16_t tcpPort = camera->tcpControlPort();
    const uint16_t udpPort = camera->udpControlPort();
    const uint16_t dataPort = freeUdpPort();
    camera->setDataTarget("127.0.0.1", dataPort);
    auto streamer = std::make_unique<sim::net::FrameStreamer>(*camera, setup.stream);
    streamer->start();

    VYO_Config c;
    VYOinitConfig(&c);
    sim::net::useTcpControl(c, tcpPort);
    sim::net::useDataStream(c, sim::net::loopbackAddress, dataPort);
    c.frameQueueLength = 2;
    c.frameQueueMode = VYO_QueueModeReplaceOldest;
    VYO_Handle h = nullptr;
    ASSERT_EQ(VYOopen(&c, &h), VYO_StatusOk);
    uint32_t v = 0;
    ASSERT_EQ(VYOreadRegister(h, 5, &v, nullptr), VYO_StatusOk);

    for (int restart = 0; restart < 3; ++restart) {
        SCOPED_TRACE("restart " + std::to_string(restart));
        streamer->stop();
        streamer.reset();
        camera->stop();
        camera.reset();
        // While it is gone every call fails, and returns within its time-out.
        const auto t0 = Clock::now();
        EXPECT_NE(VYOreadRegister(h, 5, &v, nullptr), VYO_StatusOk);
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));

        sim::net::NetCamOptions o;
        o.tcpControlPort = tcpPort;
        o.udpControlPort = udpPort;
        camera = std::make_unique<sim::net::NetCamSim>(o);
        camera->start();
        camera->setDataTarget("127.0.0.1", dataPort);
        streamer = std::make_unique<sim::net::FrameStreamer>(*camera, setup.stream);
        streamer->start();

        // Within a few seconds the calls work again.
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        VYO_Status s = VYO_StatusNotConnected;
        while ((s = VYOreadRegister(h, 5, &v, nullptr)) != VYO_StatusOk && Clock::now() < deadline) {
        }
        ASSERT_EQ(s, VYO_StatusOk);
        VYO_Frame* f = nullptr;
        ASSERT_EQ(VYOgetFrame(h, &f, 10000), VYO_StatusOk);
        expectSceneFrame(*f, smallScene, 0, setup.stream.framesPerSecond);
        VYOfreeFrame(&f);
    }
    EXPECT_EQ(VYOclose(&h), VYO_StatusOk);
    streamer->stop();
}

// Near the 2000 ms response time-out on both control channels: an answer
// 1700 ms late is still taken; a camera that takes requests and stops
// answering makes each call fail within its time-out, and once it answers
// again the calls work again.
class ControlTimingTest : public ::testing::TestWithParam<bool> {};

TEST_P(ControlTimingTest, SlowAndMuteCameraCallsReturnInTime) {
    StreamSetup setup;
    setup.udpControl = GetParam();
    StreamRig rig(setup);
    ASSERT_EQ(rig.status, VYO_StatusOk);
    uint32_t v = 0;
    rig.camera.injectFault({.kind = sim::net::FaultKind::delay, .command = 3, .delayMs = 1700});
    EXPECT_EQ(VYOreadRegister(rig.handle, sim::net::reg::deviceType, &v, nullptr), VYO_StatusOk);
    EXPECT_EQ(v, 0x00A1u);

    rig.camera.setSilent(true);
    for (int i = 0; i < 2; ++i) {
        const auto t0 = Clock::now();
        // Over TCP the failed channel is dropped, so the next call may find it
        // still reconnecting.
        const VYO_Status st = VYOreadRegister(rig.handle, sim::net::reg::deviceType, &v, nullptr);
        EXPECT_TRUE(st == VYO_StatusDeviceUnreachable || st == VYO_StatusNotConnected) << st;
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
    }
    rig.camera.setSilent(false);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    VYO_Status st = VYO_StatusNotConnected;
    while ((st = VYOreadRegister(rig.handle, sim::net::reg::deviceType, &v, nullptr)) != VYO_StatusOk &&
           Clock::now() < deadline) {
    }
    EXPECT_EQ(st, VYO_StatusOk);
    EXPECT_EQ(v, 0x00A1u);
}

INSTANTIATE_TEST_SUITE_P(Channels, ControlTimingTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Udp" : "Tcp"; });

} // namespace
} // namespace vyo::test
