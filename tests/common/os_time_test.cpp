// Deadlines on the wrapping 32-bit millisecond tick.
#include <gtest/gtest.h>

#include <chrono>

#include "common/os_time.h"

namespace {

struct TickCase {
    uint32_t now;
    uint32_t deadline;
    bool reached;
};

TEST(Tick, DeadlinesSurviveTheWrap) {
    const TickCase cases[] = {
        {1000, 1000, true},
        {999, 1000, false},
        {1001, 1000, true},
        {0xFFFFFFF0u, 0x00000010u, false}, // deadline already wrapped, now not yet
        {0x00000010u, 0xFFFFFFF0u, true},  // now wrapped past the deadline
        {0x00000005u, 0x00000010u, false},
        {0x7FFFFFFFu, 0xFFFFFFFFu, false}, // just under half the range ahead
    };
    for (const TickCase& c : cases)
        EXPECT_EQ(vyo::tickReached(c.now, c.deadline), c.reached) << c.now << " vs " << c.deadline;
    EXPECT_EQ(vyo::tickElapsed(0xFFFFFF00u, 0x00000100u), 0x200u);
    EXPECT_EQ(vyo::tickElapsed(5, 5), 0u);
}

TEST(Tick, SleepWaitsAtLeastItsTime) {
    const auto start = std::chrono::steady_clock::now();
    const uint32_t tick = vyo::tickMs();
    vyo::sleepMs(30);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
    EXPECT_GE(vyo::tickElapsed(tick, vyo::tickMs()), 29u); // the tick may have been read just before a step
}

} // namespace
