// Frame delivery through a real handle: the queue modes, callbacks before the
// queue, VYOgetFrame's waits, and closing with frames queued or streaming.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "net/net_instance.h"
#include "stream_fixture.h"
#include "tests/common/eventually.h"

namespace vyo::test {
namespace {

// What the frame callbacks saw; one test at a time uses it.
struct Arrivals {
    // Forgets the calls made while the stream was being primed, so that later waits count from
    // zero. The two switches and getFrameInCallback are left as they are.
    void reset() {
        std::lock_guard lock(mutex);
        calls.clear();
        count = 0;
    }
    // Guards calls, count and getFrameInCallback, which the callbacks write while the test thread
    // reads. The two switches are atomic instead, because the callbacks read them without taking
    // this lock.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> calls;
    int count = 0;
    // Starts as Ok so that the time-out expected later can only come from the probe inside the
    // callback.
    VYO_Status getFrameInCallback = VYO_StatusOk;
    std::atomic<bool> probeQueue{false};
    std::atomic<bool> cloneInCallback{false};

    // Waits until at least n extended callbacks have finished. The predicate is checked before
    // sleeping, so callbacks that ran earlier count too, and ms = 0 just asks about the present
    // state. Returns false when the time runs out.
    bool waitForWithin(int n, int ms) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return count >= n; });
    }
    bool waitFor(int n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return count >= n; });
    }
};
// The frame callbacks receive no user pointer, so they reach the running test's record through
// this global. It must be set before a handle can deliver frames.
Arrivals* arrivals = nullptr;

std::mutex eventsMutex;
std::vector<std::string> eventTexts;
void VYO_CALL onEvent(VYO_Handle, VYO_EventId, const char* text) {
    std::lock_guard lock(eventsMutex);
    eventTexts.push_back(text);
}

// Records the call but does not raise count. Only onFrameEx counts, and as it runs second, a
// finished wait means that both entries for the frame are in calls.
void VYO_CALL onFrame(VYO_Frame* f) {
    std::lock_guard lock(arrivals->mutex);
    arrivals->calls.push_back("frameArrived " + std::to_string(f->frameCounter));
}

void VYO_CALL onFrameEx(VYO_Handle h, VYO_Frame* f) {
    if (arrivals->probeQueue) {
        // The frame is not in the queue yet while its callbacks run.
        VYO_Frame* queued = nullptr;
        // Called without holding the arrivals mutex, so a thread waiting on the record is not held
        // up by this 1 ms wait. The mutex is taken afterwards, only to store the status.
        VYO_Status st = VYOgetFrame(h, &queued, 1);
        if (queued != nullptr) VYOfreeFrame(&queued);
        std::lock_guard lock(arrivals->mutex);
        arrivals->getFrameInCallback = st;
    }
    if (arrivals->cloneInCallback) {
        VYO_Frame* copy = nullptr;
        if (VYOcloneFrame(f, &copy) == VYO_StatusOk) VYOfreeFrame(&copy);
    }
    {
        std::lock_guard lock(arrivals->mutex);
        arrivals->calls.push_back("frameArrivedEx " + std::to_string(f->frameCounter));
        ++arrivals->count;
    }
    // Notifies after the inner block has released the mutex, so a woken waiter can take it at
    // once.
    arrivals->cv.notify_all();
}

// A handle whose frames go to both callbacks, and to a queue of the given length.
StreamSetup withBothCallbacks(uint16_t queueLength) {
    StreamSetup s;
    s.queueLength = queueLength;
    s.frameArrived = onFrame;
    s.frameArrivedEx = onFrameEx;
    return s;
}

class FrameDelivery : public ::testing::Test {
protected:
    // The rig is a local variable of each test body, so it is destroyed before TearDown clears the
    // pointer.
    void SetUp() override { arrivals = &seen; }
    void TearDown() override { arrivals = nullptr; }
    Arrivals seen;
};

struct QueueCase {
    const char* name;
    uint16_t length;
    VYO_QueueMode mode;
    std::vector<uint16_t> expected;
};

class QueueThroughHandle : public FrameDelivery, public ::testing::WithParamInterface<QueueCase> {};

TEST_P(QueueThroughHandle, FiveFramesWithNobodyTaking) {
    const QueueCase& k = GetParam();
    StreamSetup s = withBothCallbacks(k.length);
    s.queueMode = k.mode;
    StreamRig rig(s);
    ASSERT_EQ(rig.status, VYO_StatusOk);
    ASSERT_TRUE(rig.prime());
    seen.reset();
    net::FrameQueue& queue = net::fromHandle(rig.handle)->frameQueue;
    const uint64_t before = queue.offered();
    for (uint16_t n = 1; n <= 5; ++n) rig.streamer->sendFrame(n);
    ASSERT_TRUE(seen.waitFor(5));
    // The queue takes each frame after its callbacks: wait until it has all five.
    vyo::test::eventually([&] { return queue.offered() >= before + 5; });
    ASSERT_EQ(queue.offered(), before + 5);
    for (uint16_t want : k.expected) {
        FramePtr f = rig.next(1000);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->frameCounter, want);
        expectSceneFrame(*f, rig.streamer->geometry(), 0);
    }
    VYO_Frame* none = reinterpret_cast<VYO_Frame*>(0x1);
    EXPECT_EQ(VYOgetFrame(rig.handle, &none, 100), VYO_StatusTimeOut);
    EXPECT_EQ(none, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Modes, QueueThroughHandle,
                         ::testing::Values(QueueCase{"ReplaceOldest", 3, VYO_QueueModeReplaceOldest, {3, 4, 5}},
                                           QueueCase{"DiscardNewest", 3, VYO_QueueModeDiscardNewest, {1, 2, 3}},
                                           QueueCase{"ReplaceOldestLengthOne", 1, VYO_QueueModeReplaceOldest, {5}},
                                           QueueCase{"DiscardNewestLengthOne", 1, VYO_QueueModeDiscardNewest, {1}}),
                         [](const auto& info) { return info.param.name; });

TEST_F(FrameDelivery, CallbacksRunInOrderBeforeTheFrameIsQueued) {
    StreamSetup s = withBothCallbacks(4);
    StreamRig rig(s);
    ASSERT_EQ(rig.status, VYO_StatusOk);
    ASSERT_TRUE(rig.prime());
    seen.reset();
    seen.probeQueue = true;
    rig.streamer->sendFrame(41);
    ASSERT_TRUE(seen.waitFor(1));
    FramePtr f = rig.next(2000);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->frameCounter, 41u);
    std::lock_guard lock(seen.mutex);
    EXPECT_EQ(seen.calls, (std::vector<std::string>{"frameArrived 41", "frameArrivedEx 41"}));
    EXPECT_EQ(seen.getFrameInCallback, VYO_StatusTimeOut);
}

TEST_F(FrameDelivery, QueueOffCallbacksStillSeeFrames) {
    StreamSetup s = withBothCallbacks(0);
    s.queueMode = VYO_QueueModeOff;
    s.verbosity = 1;
    s.infoEventEx = onEvent;
    StreamRig rig(s);
    ASSERT_EQ(rig.status, VYO_StatusOk);
    // No queue to see the priming frames: wait for a callback instead.
    for (uint16_t k = 0; k < 20 && !seen.waitForWithin(1, 500); ++k) rig.streamer->sendFrame(k);
    ASSERT_TRUE(seen.waitForWithin(1, 0));
    ASSERT_TRUE(seen.waitFor(1));
    VYO_Frame* f = reinterpret_cast<VYO_Frame*>(0x1);
    EXPECT_EQ(VYOgetFrame(rig.handle, &f, 0), VYO_StatusRuntimeError);
    EXPECT_EQ(f, reinterpret_cast<VYO_Frame*>(0x1)); // not written
    std::lock_guard lock(eventsMutex);
    EXPECT_EQ(std::count(eventTexts.begin(), eventTexts.end(), "VYOgetFrame(): Queueing must be enabled"), 1);
}

TEST_F(FrameDelivery, GetFrameTimesOutAndTimeoutZeroTakesAQueuedFrame) {
    StreamRig rig;
    ASSERT_EQ(rig.status, VYO_StatusOk);
    const auto start = std::chrono::steady_clock::now();
    VYO_Frame* f = reinterpret_cast<VYO_Frame*>(0x1);
    EXPECT_EQ(VYOgetFrame(rig.handle, &f, 100), VYO_StatusTimeOut);
    // Only a lower bound is checked, because a busy machine may make the call return later than
    // 100 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(VYOgetFrame(nullptr, &f, 1), VYO_StatusInvalidParameter);
    ASSERT_TRUE(rig.prime());
    EXPECT_EQ(VYOgetFrame(rig.handle, nullptr, 1), VYO_StatusInvalidParameter);
    rig.streamer->sendFrame(9);
    FramePtr got = rig.next(0); // no limit: returns once the frame is there
    ASSERT_TRUE(got);
    EXPECT_EQ(got->frameCounter, 9u);
}

TEST_F(FrameDelivery, CloseReleasesQueuedFrames) {
    StreamSetup s;
    s.queueLength = 6;
    s.frameArrivedEx = onFrameEx;
    StreamRig rig(s);
    ASSERT_EQ(rig.status, VYO_StatusOk);
    ASSERT_TRUE(rig.prime());
    seen.reset();
    // The queue lives inside the instance behind the handle, so this reference may only be used
    // until VYOclose.
    net::FrameQueue& queue = net::fromHandle(rig.handle)->frameQueue;
    for (uint16_t n = 1; n <= 4; ++n) rig.streamer->sendFrame(n);
    ASSERT_TRUE(seen.waitFor(4));
    // The fourth callback having run does not mean the fourth frame is queued, since queueing
    // follows the callbacks. The queue length of 6 leaves room for all four, so none is dropped
    // before the close.
    vyo::test::eventually([&] { return queue.count() >= 4; });
    ASSERT_EQ(queue.count(), 4);
    EXPECT_EQ(VYOclose(&rig.handle), VYO_StatusOk); // the sanitizers see any frame left behind
    EXPECT_EQ(rig.handle, nullptr);
}

// Close while frames stream in and the callbacks run: nothing leaks and the
// data thread ends cleanly.
TEST_F(FrameDelivery, CloseWhileStreamingWithCallbacks) {
    StreamSetup s = withBothCallbacks(2);
    s.stream.framesPerSecond = 200;
    StreamRig rig(s);
    ASSERT_EQ(rig.status, VYO_StatusOk);
    seen.cloneInCallback = true;
    rig.streamer->start();
    ASSERT_TRUE(seen.waitFor(3));
    EXPECT_EQ(VYOclose(&rig.handle), VYO_StatusOk);
}

// A VYOgetFrame waiting without limit ends when the handle starts closing,
// so VYOclose does not run into its time-out.
TEST_F(FrameDelivery, CloseEndsAWaitWithoutLimit) {
    StreamRig rig;
    ASSERT_EQ(rig.status, VYO_StatusOk);
    net::NetInstance& instance = *net::fromHandle(rig.handle);
    VYO_Status waitResult = VYO_StatusOk;
    // The handle is copied into the thread as h because VYOclose sets rig.handle to null while the
    // waiter may still use it. waitResult is captured by reference and read only after join(),
    // which makes the write visible without a lock.
    std::thread waiter([&, h = rig.handle] {
        VYO_Frame* f = nullptr;
        waitResult = VYOgetFrame(h, &f, 0);
    });
    // Close only once the waiter is inside the handle, waiting on the queue.
    // (The use count is no guide: the monitor enters the handle now and then.)
    vyo::test::eventually([&] { return instance.frameQueue.waiting() == 1; }, std::chrono::seconds(30));
    EXPECT_EQ(instance.frameQueue.waiting(), 1u);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(VYOclose(&rig.handle), VYO_StatusOk);
    waiter.join();
    EXPECT_EQ(waitResult, VYO_StatusIllegalOperation);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(9)); // not the 10 s give-up
}

} // namespace
} // namespace vyo::test
