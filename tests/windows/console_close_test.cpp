// Closing the console ends the process as soon as the console handler
// returns: the handler first lets the program stop cleanly, for a few
// seconds at most. Each test runs in a process of its own (the clean stop
// is told once per process).
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/common/eventually.h"
#include "support/os_process.h"

namespace {

using namespace std::chrono_literals;
using vyo::test::eventually;

std::atomic<bool> interrupted{false};
void onInterrupt() { interrupted = true; }

struct ConsoleThread {
    ConsoleThread() {
        vyo::os::onInterrupt(onInterrupt);
        thread = std::thread([this] {
            outcome = vyo::os::handleConsoleEvent(CTRL_CLOSE_EVENT);
            returned = true;
        });
    }
    ~ConsoleThread() { thread.join(); }
    std::atomic<vyo::os::ConsoleOutcome> outcome{vyo::os::ConsoleOutcome::notHandled};
    std::atomic<bool> returned{false};
    std::thread thread;
};

TEST(ConsoleClose, WaitsForTheCleanStop) {
    ConsoleThread console;
    ASSERT_TRUE(eventually([] { return interrupted.load(); }, 20s)) << "the program is told to stop";
    EXPECT_FALSE(console.returned.load()) << "returned (and so let the process end) before the program stopped";
    vyo::os::stoppedCleanly();
    ASSERT_TRUE(eventually([&] { return console.returned.load(); }, 20s));
    EXPECT_EQ(console.outcome.load(), vyo::os::ConsoleOutcome::stoppedCleanly);
}

// A program that never stops cleanly still ends: the wait is bounded.
TEST(ConsoleClose, GivesUpWaitingAfterAFewSeconds) {
    ConsoleThread console;
    ASSERT_TRUE(eventually([&] { return console.returned.load(); }, 60s));
    EXPECT_TRUE(interrupted.load());
    EXPECT_EQ(console.outcome.load(), vyo::os::ConsoleOutcome::stopTimedOut);
}

} // namespace
