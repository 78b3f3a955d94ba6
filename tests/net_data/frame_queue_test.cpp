// FrameQueue in both modes and deliverFrame's order: callbacks, then queue.
#include <gtest/gtest.h>

#include <thread>

#include "common/frame.h"
#include "net/frame_queue.h"
#include "net/net_instance.h"

namespace vyo::net {
namespace {

// Makes a frame without channels, told apart only by its counter. The caller owns it until it is
// handed to put() or deliverFrame().
VYO_Frame* numbered(uint32_t n) {
    VYO_Frame* f = allocFrame(0);
    f->frameCounter = n;
    return f;
}

struct QueueCase {
    const char* name;
    uint16_t length;
    VYO_QueueMode mode;
    int arrivals;
    std::vector<uint32_t> expected; // frame counters taken, oldest first
};

class QueueModes : public ::testing::TestWithParam<QueueCase> {};

// Puts the frames in from one thread, then takes them back in order. With length 1 and four
// arrivals, replacing keeps only 4 and discarding keeps only 1. The 1 ms limit on take() lets the
// final call on the empty queue return null quickly.
TEST_P(QueueModes, KeepsTheFramesTheModeSays) {
    const QueueCase& k = GetParam();
    FrameQueue q;
    q.configure(k.length, k.mode);
    std::atomic<bool> stop{false};
    for (int n = 1; n <= k.arrivals; ++n) q.put(numbered(n));
    EXPECT_EQ(q.count(), k.expected.size());
    for (uint32_t want : k.expected) {
        FramePtr f(q.take(1, stop));
        ASSERT_TRUE(f);
        EXPECT_EQ(f->frameCounter, want);
    }
    EXPECT_EQ(q.take(1, stop), nullptr);
    // A queue that is off keeps nothing, so the refill check below applies only to the other
    // modes.
    if (k.mode == VYO_QueueModeOff) return;
    // The ring keeps working after it was emptied.
    q.put(numbered(9));
    FramePtr f(q.take(1, stop));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->frameCounter, 9u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QueueModes,
    ::testing::Values(QueueCase{"ReplaceOldestKeepsNewest", 3, VYO_QueueModeReplaceOldest, 5, {3, 4, 5}},
                      QueueCase{"DiscardNewestKeepsFirst", 3, VYO_QueueModeDiscardNewest, 5, {1, 2, 3}},
                      QueueCase{"ReplaceOldestLengthOne", 1, VYO_QueueModeReplaceOldest, 4, {4}},
                      QueueCase{"DiscardNewestLengthOne", 1, VYO_QueueModeDiscardNewest, 4, {1}},
                      QueueCase{"NotFullInOrder", 5, VYO_QueueModeReplaceOldest, 3, {1, 2, 3}},
                      QueueCase{"Off", 0, VYO_QueueModeOff, 3, {}}),
    [](const auto& info) { return info.param.name; });

// Passes whichever thread is first: the frame is either already queued when take() starts or
// arrives while it waits. The limit 0 means that only a frame or a stop can end the wait.
TEST(FrameQueue, WaitWithoutLimitEndsWhenAFrameComes) {
    FrameQueue q;
    q.configure(2, VYO_QueueModeReplaceOldest);
    std::atomic<bool> stop{false};
    std::thread producer([&] { q.put(numbered(7)); });
    FramePtr f(q.take(0, stop));
    producer.join();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->frameCounter, 7u);
}

TEST(FrameQueue, WaitWithoutLimitEndsWhenStopped) {
    FrameQueue q;
    q.configure(2, VYO_QueueModeReplaceOldest);
    std::atomic<bool> stop{false};
    std::thread closer([&] {
        // The flag is set before the waiters are woken. In the opposite order a waiter could wake,
        // see no stop, and go back to sleep with nothing left to wake it.
        stop = true;
        q.interruptWaits();
    });
    EXPECT_EQ(q.take(0, stop), nullptr);
    closer.join();
}

TEST(FrameQueue, ClearReleasesQueuedFrames) {
    FrameQueue q; // leak checks under the sanitizers see any frame left behind
    q.configure(3, VYO_QueueModeDiscardNewest);
    for (int n = 1; n <= 3; ++n) q.put(numbered(n));
    q.clear();
    EXPECT_EQ(q.count(), 0);
    q.put(numbered(4)); // released with the queue
}

struct Seen {
    std::vector<std::string> calls;
    // Starts at a value no queue in this test can reach, so the later comparison with 0 proves
    // that the callback really stored a count.
    uint16_t queuedDuringCallbacks = 0xFFFF;
};
Seen* seen = nullptr;
NetInstance* current = nullptr;

void VYO_CALL onFrame(VYO_Frame* f) {
    seen->calls.push_back("frameArrived " + std::to_string(f->frameCounter));
    seen->queuedDuringCallbacks = current->frameQueue.count();
}
void VYO_CALL onFrameEx(VYO_Handle h, VYO_Frame* f) {
    EXPECT_EQ(h, current->handle());
    seen->calls.push_back("frameArrivedEx " + std::to_string(f->frameCounter));
    // Compares with the count seen by the first callback, which shows that the frame was not
    // queued between the two callbacks either.
    EXPECT_EQ(current->frameQueue.count(), seen->queuedDuringCallbacks);
}

// Runs the same delivery with the queue off and on. The record is checked straight after
// deliverFrame returns, with no waiting, so both callbacks must have finished by then. The queue
// then holds one frame in replace mode and none when off.
TEST(DeliverFrame, CallbacksInOrderBeforeTheFrameIsQueued) {
    for (VYO_QueueMode mode : {VYO_QueueModeOff, VYO_QueueModeReplaceOldest}) {
        // A new instance and record for each mode keep the counts and calls of one round out of
        // the next.
        NetInstance instance;
        Seen s;
        seen = &s;
        current = &instance;
        instance.frameArrived = onFrame;
        instance.frameArrivedEx = onFrameEx;
        instance.frameQueue.configure(mode == VYO_QueueModeOff ? 0 : 2, mode);
        deliverFrame(instance, numbered(3));
        EXPECT_EQ(s.calls, (std::vector<std::string>{"frameArrived 3", "frameArrivedEx 3"}));
        EXPECT_EQ(s.queuedDuringCallbacks, 0);
        EXPECT_EQ(instance.frameQueue.count(), mode == VYO_QueueModeOff ? 0 : 1);
    }
    // Both pointers refer to locals of the loop body that no longer exist, so they are cleared
    // before the test ends.
    seen = nullptr;
    current = nullptr;
}

} // namespace
} // namespace vyo::net
