// Stress and races on VyoUsb over the simulated cameras: a thousand open,
// capture and close cycles on one camera and across three, and a capture
// callback that calls into its own handle while application threads change
// its settings.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tests/common/eventually.h"
#include "stress_calls.h"
#include "tests/usb/usb_sim_fixture.h"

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
    vyo::test::stress::CallsFromThreads calls(3, {
        [h](int) {
            uint32_t u = 0;
            return VYOreadRegister(h, 1, &u, nullptr);
        },
        [h](int) {
            uint32_t w = 5;
            return VYOwriteRegister(h, 486, &w, nullptr);
        },
        [h](int) {
            uint32_t u = 0;
            return VYOgetIntegrationTime(h, &u);
        },
        [h](int) { return VYOsetIntegrationTime(h, 1000); },
        [h](int) {
            float f = 0;
            return VYOgetFrameRate(h, &f);
        },
        [h](int) {
            float f = 0;
            return VYOgetGlobalOffset(h, &f);
        },
        [h](int) { return VYOsetFrameMode(h, 8); },
    });
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while ((calls.calls() < 3000 || !k.waitFor(100)) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    calls.stop();
    EXPECT_GE(calls.calls(), 3000);
    EXPECT_EQ(calls.wrong(), 0);
    EXPECT_EQ(k.bad.load(), 0);
    EXPECT_EQ(k.failedCalls.load(), 0);
    k.callIntoHandle = false;
    EXPECT_EQ(close(h), VYO_StatusOk);
    counter = nullptr;
}

// A capture callback must not close its own handle; one that does gets a
// clean failure (the close would wait for the thread running it), and the
// handle still closes from the application afterwards.
TEST_F(UsbStress, CallbackClosingItsOwnHandleFailsCleanly) {
    vyo::test::stress::SelfClosingCallback selfClose;
    usbcam_sim_attach(41);
    VYO_Config c = config(0, 8);
    c.frameArrivedEx = vyo::test::stress::SelfClosingCallback::onFrame;
    VYO_Handle h = open(c);
    ASSERT_NE(h, nullptr);
    const std::optional<VYO_Status> result = selfClose.closeResult(std::chrono::seconds(60));
    ASSERT_TRUE(result.has_value()) << "no frame came";
    EXPECT_NE(*result, VYO_StatusOk);
    // The refused close changed nothing: frames keep coming.
    vyo::test::eventually([&] { return selfClose.framesAfter() >= 3; }, std::chrono::seconds(30));
    EXPECT_GE(selfClose.framesAfter(), 3);
    EXPECT_EQ(close(h), VYO_StatusOk);
    EXPECT_EQ(vyo::test::usb::slotsInUse(), 0);
}

} // namespace
