// Reports made under the control lock: delivered after it, each once, to a
// callback that may call back into its handle.
#include <gtest/gtest.h>

#include <atomic>

#include "camera_fixture.h"
#include "net/net_report.h"

namespace vyo::test {
namespace {

// A callback may call back into its handle, even for messages that arise
// while the library holds its control lock (the keep-alive probe's traces).
std::atomic<int> nestedCalls{0};
std::atomic<int> nestedFailures{0};
void VYO_CALL reentrantCallback(VYO_Handle h, VYO_EventId, const char* text) {
    EventLog::get().add(VYO_EventIdInformation, text);
    if (std::string(text) == "sendKeepAliveMsg: decHandleUseCount" && nestedCalls.load() < 3) {
        ++nestedCalls;
        uint32_t v = 0;
        if (VYOreadRegister(h, reg::deviceType, &v, nullptr) != VYO_StatusOk) ++nestedFailures;
    }
}

TEST_F(ConnectionTest, CallbackMayCallIntoItsHandle) {
    VYO_Config c = configFor(Transport::tcp);
    c.infoEventEx = &reentrantCallback;
    ASSERT_EQ(VYOopen(&c, &handle), VYO_StatusOk);
    EXPECT_TRUE(eventually([] { return nestedCalls.load() >= 2; }));
    EXPECT_EQ(nestedFailures.load(), 0);
}

// Messages held back under the control lock are delivered after it; a
// callback that takes the lock again (by calling into its handle) and causes
// messages of its own still gets every message once, in order.
std::vector<std::string> heldDelivered;
vyo::net::NetInstance* heldRecord = nullptr;
void VYO_CALL nestingCallback(VYO_Handle, VYO_EventId, const char* text) {
    heldDelivered.emplace_back(text);
    if (heldDelivered.size() == 1) {
        vyo::net::ControlLock lock(*heldRecord);
        vyo::net::report(*heldRecord, 1, VYO_EventIdInformation, 0, "nested");
    }
}

TEST(HeldReports, CallbackTakingTheControlLockGetsEveryMessageOnce) {
    vyo::net::NetInstance record;
    record.info.infoEventEx = &nestingCallback;
    record.info.verbosity = 15;
    heldRecord = &record;
    {
        vyo::net::ControlLock lock(record);
        vyo::net::report(record, 1, VYO_EventIdInformation, 0, "first");
        vyo::net::report(record, 1, VYO_EventIdInformation, 0, "second");
    }
    EXPECT_EQ(heldDelivered, (std::vector<std::string>{"first", "nested", "second"}));
    // The lock works as before afterwards.
    {
        vyo::net::ControlLock lock(record);
        vyo::net::report(record, 1, VYO_EventIdInformation, 0, "third");
        EXPECT_EQ(heldDelivered.size(), 3u);
    }
    EXPECT_EQ(heldDelivered.back(), "third");
}

} // namespace
} // namespace vyo::test
