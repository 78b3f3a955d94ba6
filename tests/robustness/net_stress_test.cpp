// Stress and races on VyoNet against the simulated camera: many open, stream
// and close cycles (the leak checker of the sanitizer builds sees every
// cycle), application threads calling every setting and register function on
// one streaming handle while callbacks run and call back into the handle, and
// a callback that closes its own handle.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "net/net_instance.h"
#include "stress_calls.h"
#include "tests/net_data/stream_fixture.h"

namespace vyo::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr sim::net::SceneGeometry smallScene{32, 24, 16, 12};

// A camera streaming small frames fast to a fixed data port.
struct StreamingCamera {
    StreamingCamera() : dataPort(freeUdpPort()) {
        camera.start();
        camera.setDataTarget("127.0.0.1", dataPort);
        streamer = std::make_unique<sim::net::FrameStreamer>(
            camera, sim::net::StreamOptions{.framesPerSecond = 100, .geometry = smallScene, .packetPayload = 1000});
        streamer->start();
    }
    ~StreamingCamera() { streamer->stop(); }
    // A handle on its stream, its frames given to `callback` when one is given.
    VYO_Status open(VYO_Handle& h, VYO_FrameArrivedExCallback callback = nullptr) const {
        VYO_Config c;
        VYOinitConfig(&c);
        sim::net::useTcpControl(c, camera.tcpControlPort());
        sim::net::useDataStream(c, loopback, dataPort);
        c.frameQueueLength = 2;
        c.frameQueueMode = VYO_QueueModeReplaceOldest;
        c.frameArrivedEx = callback;
        return VYOopen(&c, &h);
    }
    sim::net::NetCamSim camera;
    uint16_t dataPort;
    std::unique_ptr<sim::net::FrameStreamer> streamer;
};

// One cycle: open, take a frame that matches the scene, close.
void openStreamClose(StreamingCamera& cam) {
    VYO_Handle h = nullptr;
    ASSERT_EQ(cam.open(h), VYO_StatusOk);
    VYO_Frame* f = nullptr;
    ASSERT_EQ(VYOgetFrame(h, &f, 10000), VYO_StatusOk);
    expectSceneFrame(*f, smallScene, 0, 100);
    VYOfreeFrame(&f);
    ASSERT_EQ(VYOclose(&h), VYO_StatusOk);
    ASSERT_EQ(h, nullptr);
}

// Each open waits for the connection monitor's first pass (50 ms) and polls
// in 22 ms steps, and each close waits for the monitor's pass to end: about
// 110 ms per cycle, all of it waiting. So the thousand cycles run on eight
// cameras at once, and one camera gets a shorter run of its own.
constexpr int cyclesOnOneCamera = 200;
constexpr int parallelCameras = 8;
constexpr int cyclesPerParallelCamera = 125; // 1000 cycles in all

TEST(NetStress, OpenStreamCloseCyclesOnOneCamera) {
    StreamingCamera cam;
    for (int i = 0; i < cyclesOnOneCamera; ++i) {
        SCOPED_TRACE("cycle " + std::to_string(i));
        openStreamClose(cam);
        if (HasFatalFailure()) return;
    }
}

// Eight cameras, each opened, streamed and closed by its own thread, so
// opens and closes of different handles overlap all the time.
TEST(NetStress, ThousandOpenStreamCloseCyclesInterleavedAcrossCameras) {
    std::vector<std::unique_ptr<StreamingCamera>> cams;
    for (int i = 0; i < parallelCameras; ++i) cams.push_back(std::make_unique<StreamingCamera>());
    std::atomic<int> done{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int i = 0; i < parallelCameras; ++i) {
        threads.emplace_back([&, i] {
            StreamingCamera& cam = *cams[static_cast<std::size_t>(i)];
            for (int n = 0; n < cyclesPerParallelCamera; ++n) {
                VYO_Handle h = nullptr;
                if (cam.open(h) != VYO_StatusOk) {
                    ++failed;
                    return;
                }
                VYO_Frame* f = nullptr;
                if (VYOgetFrame(h, &f, 10000) == VYO_StatusOk && f->channelCount == 4 &&
                    f->channels[0]->xRes == smallScene.width)
                    VYOfreeFrame(&f);
                else
                    ++failed;
                if (f != nullptr) VYOfreeFrame(&f);
                if (VYOclose(&h) != VYO_StatusOk) ++failed;
                ++done;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(done.load(), parallelCameras * cyclesPerParallelCamera);
    std::printf("%d open/stream/close cycles on %d cameras in %.1f s\n", done.load(), parallelCameras,
                std::chrono::duration<double>(Clock::now() - start).count());
}

// What the frame callbacks of the hammer test do and saw.
struct CallbackProbe {
    std::atomic<int> frames{0};
    std::atomic<int> badFrames{0};
    std::atomic<int> failedCalls{0};
    std::atomic<bool> callIntoHandle{true};
};
CallbackProbe* probe = nullptr;

void VYO_CALL frameWhileHammered(VYO_Handle h, VYO_Frame* f) {
    // A frame lent to the callback is whole and readable.
    void* data = nullptr;
    VYO_DataFormat fmt = 0;
    VYO_Unit unit = 0;
    uint16_t x = 0, y = 0;
    if (VYOgetDistances(f, &data, &fmt, &unit, &x, &y) != VYO_StatusOk || x != smallScene.width) ++probe->badFrames;
    if (probe->callIntoHandle) {
        uint32_t v = 0;
        if (VYOreadRegister(h, 5, &v, nullptr) != VYO_StatusOk) ++probe->failedCalls;
        uint32_t it = 0;
        if (VYOgetIntegrationTime(h, &it) != VYO_StatusOk) ++probe->failedCalls;
        VYO_Frame* copy = nullptr;
        if (VYOcloneFrame(f, &copy) == VYO_StatusOk) VYOfreeFrame(&copy);
    }
    ++probe->frames;
}

// Every settings and register function from four application threads at once
// while frames stream, the callbacks call into the same handle and one more
// thread takes frames from the queue. Every call must answer, and correctly.
TEST(NetStress, SettingsFromManyThreadsWhileStreamingAndCallbacksCallBack) {
    CallbackProbe p;
    probe = &p;
    StreamingCamera cam;
    VYO_Handle h = nullptr;
    ASSERT_EQ(cam.open(h, frameWhileHammered), VYO_StatusOk);

    stress::CallsFromThreads calls(4, {
        [h](int) {
            uint32_t regs[4] = {};
            uint32_t count = 4;
            return VYOreadRegister(h, 5, regs, &count);
        },
        [h](int t) {
            uint32_t v = 700 + static_cast<uint32_t>(t);
            return VYOwriteRegister(h, 5, &v, nullptr);
        },
        [h](int) {
            uint32_t u = 0;
            return VYOgetIntegrationTime(h, &u);
        },
        [h](int t) { return VYOsetIntegrationTime(h, 500 + static_cast<uint32_t>(t)); },
        [h](int) {
            float f = 0;
            return VYOgetFrameRate(h, &f);
        },
        [h](int) { return VYOsetFrameRate(h, 25.0f); },
        [h](int) {
            uint32_t u = 0;
            return VYOgetModulationFrequency(h, &u);
        },
        [h](int) {
            float f = 0;
            return VYOgetGlobalOffset(h, &f);
        },
        [h](int) { return VYOsetKeepAliveMsgInterval(h, 2.0f); },
        [h](int) {
            VYO_DeviceInfo* info = nullptr;
            const VYO_Status s = VYOgetDeviceInfo(h, &info);
            if (info != nullptr) VYOfreeDeviceInfo(info);
            return s;
        },
    });
    std::atomic<bool> stop{false};
    std::thread taker([&] {
        while (!stop) {
            VYO_Frame* f = nullptr;
            if (VYOgetFrame(h, &f, 100) == VYO_StatusOk) {
                expectSceneFrame(*f, smallScene, 0, 100);
                VYOfreeFrame(&f);
            }
        }
    });
    // Run until enough of everything has happened.
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while ((calls.calls() < 2000 || p.frames < 100) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    calls.stop();
    stop = true;
    taker.join();
    EXPECT_GE(calls.calls(), 2000);
    EXPECT_GE(p.frames.load(), 100);
    EXPECT_EQ(calls.wrong(), 0);
    EXPECT_EQ(p.badFrames.load(), 0);
    EXPECT_EQ(p.failedCalls.load(), 0);
    p.callIntoHandle = false;
    EXPECT_EQ(VYOclose(&h), VYO_StatusOk);
    probe = nullptr;
}

// VYOclose while four application threads are inside slow calls on the
// handle: it waits for all of them, each returns, and the close succeeds.
// (Only calls already inside the handle can race a close: the handle is the
// record's address, so a call made after the close would use freed memory.)
TEST(NetStress, CloseRacingSeveralCallsInFlight) {
    StreamingCamera cam;
    VYO_Handle h = nullptr;
    ASSERT_EQ(cam.open(h), VYO_StatusOk);
    net::NetInstance& instance = *net::fromHandle(h);
    const uint32_t threadsOfTheHandle = net::handleUseCount(instance);
    cam.camera.setResponseDelay(400);
    constexpr int callers = 4;
    std::atomic<int> returned{0};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < callers; ++t) {
        threads.emplace_back([&, t] {
            uint32_t v = 0;
            const VYO_Status s = t % 2 == 0 ? VYOreadRegister(h, 5, &v, nullptr) : VYOgetIntegrationTime(h, &v);
            if (s != VYO_StatusOk && s != VYO_StatusIllegalOperation) ++unexpected;
            ++returned;
        });
    }
    // Close only once every caller is inside the handle; should one have
    // finished first, the close waits for the others to end instead of
    // racing a call that may not have started.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (net::handleUseCount(instance) < threadsOfTheHandle + callers && returned == 0 && Clock::now() < deadline)
        std::this_thread::yield();
    const bool allInside = returned == 0;
    EXPECT_TRUE(allInside) << "a call ended before the last one started; the race was not run";
    if (!allInside)
        for (auto& t : threads) t.join();
    EXPECT_EQ(VYOclose(&h), VYO_StatusOk);
    EXPECT_EQ(returned.load(), callers); // every call in flight ended before the record went
    for (auto& t : threads)
        if (t.joinable()) t.join();
    EXPECT_EQ(unexpected.load(), 0);
}

// A callback must not close its own handle; one that does meets VYOclose's
// time-out (its own call holds the handle) and gets a clean failure instead
// of a deadlock. The handle stays usable and closes afterwards.
TEST(NetStress, CallbackClosingItsOwnHandleFailsAfterTheTimeOut) {
    stress::SelfClosingCallback selfClose;
    StreamingCamera cam;
    VYO_Handle h = nullptr;
    ASSERT_EQ(cam.open(h, stress::SelfClosingCallback::onFrame), VYO_StatusOk);
    const std::optional<VYO_Status> result = selfClose.closeResult(std::chrono::seconds(60));
    ASSERT_TRUE(result.has_value()) << "no frame came";
    EXPECT_NE(*result, VYO_StatusOk);
    // The failed close leaves the handle closing but allocated; closing it
    // from the application's thread ends it.
    EXPECT_EQ(VYOclose(&h), VYO_StatusOk);
}

} // namespace
} // namespace vyo::test
