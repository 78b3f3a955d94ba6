// Stress and races on VyoUsb over the simulated cameras: a thousand open,
// capture and close cycles on one camera and across three, and a capture
// callback that calls into its own handle while application threads change
// its settings.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/usb/usb_sim_fixture.h"
#include "tests/common/eventually.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Counter {
    std::mutex mutex;
    std::condition_variable cv;
    int frames = 0;
    std::atomic<int> bad{0};
    std::atomic<int> failedCalls{0};
    std::atomic<bool> callIntoHandle{false};
    int current() {
        std::lock_guard lock(mutex);
        return frames;
    }
    bool waitFor(int n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(30), [&] { return frames >= n; });
    }
};
Counter* counter = nullptr;

void VYO_CALL countFrame(VYO_Handle h, VYO_Frame* f) {
    if (f->channelCount != 1 || f->channels[0]->id != VYO_ChannelIdRawImage) ++counter->bad;
    if (counter->callIntoHandle) {
        uint32_t v = 0;
        if (VYOreadRegister(h, 1, &v, nullptr) != VYO_StatusOk) ++counter->failedCalls;
        float rate = 0;
        if (VYOgetFrameRate(h, &rate) != VYO_StatusOk) ++counter->failedCalls;
    }
    std::lock_guard lock(counter->mutex);
    ++counter->frames;
    counter->cv.notify_all();
}

class UsbStress : public vyo::test::usb::SimTest {
protected:
    VYO_Config captureConfig() {
        VYO_Config c = config(0, 8);
        c.frameArrivedEx = countFrame;
        return c;
    }
};

TEST_F(UsbStress, ThousandOpenCaptureCloseCyclesOnOneCamera) {
    Counter k;
    counter = &k;
    usbcam_sim_attach(11);
    const VYO_Config c = captureConfig();
    for (int i = 0; i < 1000; ++i) {
        VYO_Handle h = nullptr;
        ASSERT_EQ(VYOopen(&c, &h), VYO_StatusOk) << "cycle " << i;
        ASSERT_TRUE(k.waitFor(i + 1)) << "cycle " << i;
        ASSERT_EQ(VYOclose(&h), VYO_StatusOk) << "cycle " << i;
        ASSERT_EQ(vyo::test::usb::slotsInUse(), 0);
    }
    EXPECT_EQ(k.bad.load(), 0);
    counter = nullptr;
}

// Three cameras, their handles opened and closed in a rotating order, so each
// close meets the other two capturing.
TEST_F(UsbStress, ThousandCyclesInterleavedAcrossThreeCameras) {
    Counter k;
    counter = &k;
    for (uint32_t s : {21u, 22u, 23u}) usbcam_sim_attach(s);
    const VYO_Config c = captureConfig();
    VYO_Handle open[3] = {};
    int cycles = 0;
    for (int r = 0; cycles < 1000; ++r) {
        const int i = r % 3;
        if (open[i] != nullptr) {
            ASSERT_EQ(VYOclose(&open[i]), VYO_StatusOk);
            open[i] = nullptr;
            ++cycles;
        }
        const int before = k.current();
        ASSERT_EQ(VYOopen(&c, &open[i]), VYO_StatusOk) << "round " << r;
        ASSERT_TRUE(k.waitFor(before + 1));
    }
    for (VYO_Handle& h : open) {
        if (h != nullptr) {
            EXPECT_EQ(VYOclose(&h), VYO_StatusOk);
        }
    }
    EXPECT_EQ(k.bad.load(), 0);
    EXPECT_EQ(vyo::test::usb::slotsInUse(), 0);
    counter = nullptr;
}

// Settings and registers from three threads while the capture thread
// delivers frames whose callback calls into the same handle.
TEST_F(UsbStress, SettingsFromManyThreadsWhileCallbacksCallBack) {
    Counter k;
    k.callIntoHandle = true;
    counter = &k;
    usbcam_sim_attach(31);
    VYO_Handle h = open(captureConfig());
    ASSERT_NE(h, nullptr);
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::atomic<long> calls{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int n = 0; !stop; ++n) {
                uint32_t u = 0;
                float f = 0;
                VYO_Status s = VYO_StatusOk;
                switch ((n + t) % 7) {
                case 0: s = VYOreadRegister(h, 1, &u, nullptr); break;
                case 1: {
                    uint32_t w = 5;
                    s = VYOwriteRegister(h, 486, &w, nullptr);
                    break;
                }
                case 2: s = VYOgetIntegrationTime(h, &u); break;
                case 3: s = VYOsetIntegrationTime(h, 1000); break;
                case 4: s = VYOgetFrameRate(h, &f); break;
                case 5: s = VYOgetGlobalOffset(h, &f); break;
                case 6: s = VYOsetFrameMode(h, 8); break;
                }
                ++calls;
                if (s != VYO_StatusOk) ++wrong;
            }
        });
    }
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while ((calls < 3000 || !k.waitFor(100)) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_GE(calls.load(), 3000);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(k.bad.load(), 0);
    EXPECT_EQ(k.failedCalls.load(), 0);
    k.callIntoHandle = false;
    EXPECT_EQ(close(h), VYO_StatusOk);
    counter = nullptr;
}

// A capture callback must not close its own handle; one that does gets a
// clean failure (the close would wait for the thread running it), and the
// handle still closes from the application afterwards.
struct SelfClose {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    VYO_Status result = VYO_StatusOk;
    std::atomic<bool> armed{true};
    std::atomic<int> framesAfter{0};
};
SelfClose* selfClose = nullptr;

void VYO_CALL closeOwnHandle(VYO_Handle h, VYO_Frame*) {
    if (!selfClose->armed.exchange(false)) {
        ++selfClose->framesAfter;
        return;
    }
    VYO_Handle own = h;
    const VYO_Status s = VYOclose(&own);
    std::lock_guard lock(selfClose->mutex);
    selfClose->result = s;
    selfClose->done = true;
    selfClose->cv.notify_all();
}

TEST_F(UsbStress, CallbackClosingItsOwnHandleFailsCleanly) {
    SelfClose sc;
    selfClose = &sc;
    usbcam_sim_attach(41);
    VYO_Config c = config(0, 8);
    c.frameArrivedEx = closeOwnHandle;
    VYO_Handle h = open(c);
    ASSERT_NE(h, nullptr);
    {
        std::unique_lock lock(sc.mutex);
        ASSERT_TRUE(sc.cv.wait_for(lock, std::chrono::seconds(60), [&] { return sc.done; }));
    }
    EXPECT_NE(sc.result, VYO_StatusOk);
    // The refused close changed nothing: frames keep coming.
    vyo::test::eventually([&] { return sc.framesAfter >= 3; }, std::chrono::seconds(30));
    EXPECT_GE(sc.framesAfter.load(), 3);
    EXPECT_EQ(close(h), VYO_StatusOk);
    EXPECT_EQ(vyo::test::usb::slotsInUse(), 0);
    selfClose = nullptr;
}

} // namespace
