// The publisher's hand-over: never waits, keeps the newest, counts the rest;
// between its stages: waits for room, loses nothing, keeps the order.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "dds/bounded_queue.h"

namespace vyo::dds {
namespace {

// Five pushes into two places drop 0, 1 and 2 and leave 3 and 4. A push that drops an older item
// still returns true; only a closed queue refuses. unique_ptr shows that items are moved, not
// copied.
TEST(BoundedQueue, FullQueueDropsTheOldestAndCountsIt) {
    BoundedQueue<std::unique_ptr<int>> q(2);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(q.push(std::make_unique<int>(i)));
    EXPECT_EQ(q.dropped(), 3u);
    EXPECT_EQ(**q.pop(), 3);
    EXPECT_EQ(**q.pop(), 4);
    q.close();
    EXPECT_FALSE(q.pop()) << "closed and drained";
    EXPECT_FALSE(q.push(std::make_unique<int>(9)));
}

TEST(BoundedQueue, CloseWakesAWaitingConsumerAfterTheItemsLeft) {
    BoundedQueue<int> q(4);
    std::vector<int> got;
    std::thread consumer([&] {
        while (auto v = q.pop()) got.push_back(*v);
    });
    q.push(1);
    q.push(2);
    // Must come before the join: without it the consumer would wait in pop for a third item and
    // the test would hang.
    q.close();
    consumer.join();
    // Items pushed before close are still handed out.
    EXPECT_EQ(q.dropped(), 0u);
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

TEST(BoundedQueue, WaitingPushLosesNothingAndKeepsTheOrder) {
    // With room for one item, the producer can get ahead by one at most and then has to wait for
    // the consumer.
    BoundedQueue<int> q(1);
    constexpr int count = 2000;
    std::thread producer([&] {
        for (int i = 0; i < count; ++i) ASSERT_TRUE(q.pushWaiting(i));
        q.close();
    });
    std::vector<int> got;
    while (auto v = q.pop()) got.push_back(*v);
    producer.join();
    EXPECT_EQ(q.dropped(), 0u);
    ASSERT_EQ(got.size(), std::size_t{count});
    for (int i = 0; i < count; ++i) ASSERT_EQ(got[static_cast<std::size_t>(i)], i);
}

TEST(BoundedQueue, CloseReleasesAProducerWaitingForRoom) {
    BoundedQueue<int> q(1);
    ASSERT_TRUE(q.pushWaiting(1));
    std::atomic<int> result{-1};
    // The producer may reach the full queue before or after close; both orders must end in a
    // refusal. The start value -1 would show a thread that stored nothing.
    std::thread producer([&] { result.store(q.pushWaiting(2) ? 1 : 0); });
    q.close();
    producer.join();
    EXPECT_EQ(result.load(), 0) << "refused once closed, not queued";
    EXPECT_EQ(*q.pop(), 1);
    EXPECT_FALSE(q.pop());
}

} // namespace
} // namespace vyo::dds
