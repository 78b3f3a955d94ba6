// The publisher's hand-over: never waits, keeps the newest, counts the rest.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "dds/bounded_queue.h"

namespace vyo::dds {
namespace {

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
    q.close();
    consumer.join();
    // Items pushed before close are still handed out.
    EXPECT_EQ(q.dropped(), 0u);
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

} // namespace
} // namespace vyo::dds
