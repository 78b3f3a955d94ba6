// The capture thread of a Q410 handle with frame callbacks: both callbacks
// fed until close, and VYOgetFrame competing with it while the settings change.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "usb_frames_fixture.h"

namespace vyo::test::usb {
namespace {

using namespace std::chrono_literals;

// Two tests run a camera handle whose capture thread calls back into plain functions. Those
// functions have no context argument, so they leave counts, flags and frame numbers in the globals
// here, and the test body reads them back. The callbacks notify one condition variable, on which
// waitFor sleeps until a predicate over those globals holds. The first test checks delivery up to
// the close; the second pulls frames itself while another thread changes modes and registers, then
// looks for malformed or repeated frames.
std::atomic<int> arrived{0}, arrivedEx{0};
std::atomic<bool> closed{false}, lateCallback{false};
std::atomic<VYO_Handle> exHandle{nullptr};
std::atomic<int> firstCallStatus{1};
std::mutex arrivalMutex;
std::condition_variable arrival;

void VYO_CALL onFrame(VYO_Frame* f) {
    if (closed.load()) lateCallback = true;
    if (f == nullptr || f->channelCount == 0) lateCallback = true;
    ++arrived;
    arrival.notify_all();
}
void VYO_CALL onFrameEx(VYO_Handle h, VYO_Frame*) {
    // The very first frame may already use its handle.
    if (arrivedEx.load() == 0) {
        uint32_t integrationTime = 0;
        firstCallStatus = VYOgetIntegrationTime(h, &integrationTime);
    }
    // The handle is stored before the counter goes up, so a test that has waited for arrivedEx
    // also sees exHandle and firstCallStatus set.
    exHandle = h;
    ++arrivedEx;
    arrival.notify_all();
}

// The predicate is tested again at each wakeup and once more after 20 seconds; that last answer is
// returned, so a camera that sends nothing fails the expectation instead of hanging the test.
bool waitFor(const std::function<bool()>& done) {
    std::unique_lock lock(arrivalMutex);
    return arrival.wait_for(lock, 20s, done);
}

TEST_F(UsbFrames, CaptureThreadFeedsBothCallbacksUntilClose) {
    arrived = 0, arrivedEx = 0, closed = false, lateCallback = false, firstCallStatus = 1;
    VYO_Config c = cfg(1);
    c.frameArrived = onFrame;
    c.frameArrivedEx = onFrameEx;
    VYO_Handle h = open(c);
    EXPECT_TRUE(waitFor([] { return arrived.load() >= 3 && arrivedEx.load() >= 3; }));
    EXPECT_EQ(exHandle.load(), h);
    EXPECT_EQ(firstCallStatus.load(), VYO_StatusOk);
    EXPECT_EQ(close(h), VYO_StatusOk);
    closed = true;
    const int after = arrived.load();
    EXPECT_FALSE(lateCallback.load());
    EXPECT_EQ(arrived.load(), after);
}

// VYOgetFrame competes with the capture thread while the settings change:
// every frame is whole and consistent, and no frame is delivered twice.
std::mutex seenMutex;
// A multiset keeps a repeated counter as a second entry, which the count at the end of the test
// can find; a set would swallow it.
std::multiset<uint32_t> seen;
std::atomic<int> badFrames{0};

bool consistent(const VYO_Frame& f) {
    const int n = f.channelCount;
    return n == 2 || n == 3; // mode 1, or modes 0 and 3
}

void VYO_CALL recordFrame(VYO_Frame* f) {
    if (!consistent(*f)) ++badFrames;
    std::lock_guard lock(seenMutex);
    seen.insert(f->frameCounter);
    arrival.notify_all();
}

TEST_F(UsbFrames, GetFrameRacesTheCaptureThreadWhileSettingsChange) {
    {
        std::lock_guard lock(seenMutex);
        seen.clear();
    }
    badFrames = 0;
    VYO_Config c = cfg(1, 0);
    c.frameArrived = recordFrame;
    VYO_Handle h = open(c);
    std::atomic<bool> stop{false};
    std::thread settings([&] {
        const VYO_FrameMode modes[] = {1, 3, 0};
        for (int i = 0; !stop.load(); ++i) {
            // The three modes rotate, while one register toggles 0, 1 and the other steps through
            // 3, 5, 7.
            VYOsetFrameMode(h, modes[i % 3]);
            uint32_t on = i % 2, w = 3 + 2 * (i % 3);
            VYOwriteRegister(h, 480, &on, nullptr);
            VYOwriteRegister(h, 486, &w, nullptr);
        }
    });
    int own = 0;
    for (int i = 0; i < 40; ++i) {
        VYO_Frame* f = nullptr;
        if (VYOgetFrame(h, &f, 1000) == VYO_StatusOk) {
            ++own;
            if (!consistent(*f)) ++badFrames;
            std::lock_guard lock(seenMutex);
            seen.insert(f->frameCounter);
            // The counter is read before the frame is given back.
            VYOfreeFrame(&f);
        }
    }
    // The loop above adds at most 40 entries, so more than 45 means the callback delivered at
    // least six.
    EXPECT_TRUE(waitFor([] {
        std::lock_guard lock(seenMutex);
        return seen.size() > 45;
    }));
    // The settings thread uses the handle and the local flag, so it has to end before the close.
    stop = true;
    settings.join();
    EXPECT_EQ(close(h), VYO_StatusOk);
    EXPECT_GT(own, 0);
    EXPECT_EQ(badFrames.load(), 0);
    std::lock_guard lock(seenMutex);
    for (uint32_t n : seen) EXPECT_EQ(seen.count(n), 1u) << "frame " << n << " delivered twice";
}

} // namespace
} // namespace vyo::test::usb
