// VYOclose: it waits for calls in flight, ends the monitor's waits, refuses
// entries once closing, refuses a handle that VYOopen has not returned yet,
// and gives up (keeping the handle) on a user that never leaves.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "camera_fixture.h"

namespace vyo::test {
namespace {

TEST_F(ConnectionTest, CloseWaitsForACallInFlight) {
    open(Transport::tcp);
    cam.setResponseDelay(400);
    std::atomic<bool> callDone{false};
    VYO_Status callStatus = VYO_StatusRuntimeError;
    uint32_t value = 0;
    std::thread caller([&] {
        callStatus = VYOreadRegister(handle, reg::serialLow, &value, nullptr);
        callDone = true;
    });
    ASSERT_TRUE(cam.waitForRequest([](const auto& r) { return r.command == 3; }, 5s));
    VYO_Handle closing = handle;
    EXPECT_EQ(VYOclose(&closing), VYO_StatusOk);
    EXPECT_TRUE(callDone.load()) << "close returned while a call was still inside";
    caller.join();
    EXPECT_EQ(callStatus, VYO_StatusOk);
    EXPECT_EQ(value, 0x2345u);
    EXPECT_EQ(closing, nullptr);
    EXPECT_EQ(VYOclose(&closing), VYO_StatusInvalidParameter);
    EXPECT_EQ(VYOclose(nullptr), VYO_StatusInvalidParameter);
    handle = nullptr;
}

// The monitor's keep-alive to a camera that went quiet waits up to 2 s for
// its answer; VYOclose ends that wait instead of sitting it out (a bound far
// from both: about 0.1 s now, about 2 s when the wait was sat out).
TEST_F(ConnectionTest, CloseEndsTheMonitorsWaitForAMuteCamera) {
    open(Transport::tcp);
    cam.setTcpMute(true);
    ASSERT_EQ(VYOsetKeepAliveMsgInterval(handle, 0.05f), VYO_StatusOk);
    cam.clearRequests();
    ASSERT_TRUE(cam.waitForRequest([](const auto& r) { return r.command == 254; }, 5s));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(VYOclose(&handle), VYO_StatusOk);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms) << "close sat out the keep-alive's time-out";
}

// Info events are delivered on the monitor's thread after it let go of the
// control lock; an application call made from one is an application call
// like any other and keeps its whole time-out when VYOclose comes (a
// 600 ms answer inside the 2 s time-out).
struct CallFromMonitorEvent {
    static inline std::atomic<VYO_Handle> handle{nullptr};
    static inline std::atomic<vyo::sim::net::NetCamSim*> cam{nullptr};
    static inline std::atomic<int> state{0}; // 1: calling, 2: returned
    static inline std::atomic<VYO_Status> status{VYO_StatusRuntimeError};
    static inline std::atomic<uint32_t> value{0};
    static void VYO_CALL onEvent(VYO_EventId, const char* text) {
        int idle = 0;
        if (std::strcmp(text, ".") != 0 || handle.load() == nullptr || !state.compare_exchange_strong(idle, 1)) return;
        cam.load()->setResponseDelay(600);
        uint32_t v = 0;
        status = VYOreadRegister(handle.load(), reg::serialLow, &v, nullptr);
        value = v;
        state = 2;
    }
};

TEST_F(ConnectionTest, CallFromACallbackOnTheMonitorThreadKeepsItsTimeOutWhenCloseComes) {
    VYO_Config c = configFor(Transport::tcp);
    c.infoEventEx = nullptr;
    c.infoEvent = &CallFromMonitorEvent::onEvent;
    c.verbosity = 10; // the monitor's "." after each keep-alive
    CallFromMonitorEvent::cam = &cam;
    ASSERT_EQ(VYOopen(&c, &handle), VYO_StatusOk);
    cam.clearRequests();
    CallFromMonitorEvent::handle = handle;
    ASSERT_EQ(VYOsetKeepAliveMsgInterval(handle, 0.05f), VYO_StatusOk);
    ASSERT_TRUE(cam.waitForRequest([](const auto& r) { return r.command == 3; }, 10s));
    EXPECT_EQ(VYOclose(&handle), VYO_StatusOk);
    EXPECT_EQ(CallFromMonitorEvent::state.load(), 2) << "close returned while the call was inside";
    EXPECT_EQ(CallFromMonitorEvent::status.load(), VYO_StatusOk);
    EXPECT_EQ(CallFromMonitorEvent::value.load(), 0x2345u);
    CallFromMonitorEvent::handle = nullptr;
}

// Callers in a loop whose every entry trace runs a callback of ~100 µs: a
// closing handle refuses them before they count, so the close does not wait
// for them (it timed out after 10 s while each entry counted before its trace).
struct SlowTraceCallback {
    static void VYO_CALL onEvent(VYO_Handle, VYO_EventId, const char*) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
};

TEST_F(ConnectionTest, CloseIsNotHeldOffByCallersWhoseTracesCallBack) {
    VYO_Config c = configFor(Transport::tcp);
    c.infoEventEx = &SlowTraceCallback::onEvent;
    c.verbosity = 15;
    ASSERT_EQ(VYOopen(&c, &handle), VYO_StatusOk);
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    auto caller = [&, h = handle] {
        while (!stop.load()) {
            VYOisConnected(h);
            ++calls;
        }
    };
    std::thread a(caller), b(caller);
    ASSERT_TRUE(eventually([&] { return calls.load() > 100; }));
    EXPECT_EQ(VYOclose(&handle), VYO_StatusOk);
    stop = true;
    a.join();
    b.join();
    EXPECT_EQ(handle, nullptr);
    handle = nullptr;
}

// A callback of VYOopen's own events closing the handle it is given: refused
// while VYOopen has not returned the handle (VYOopen went on with the freed
// record), so the open ends as it would have, and a returned handle works.
struct CloseFromOpenEvent {
    static inline std::atomic<std::thread::id> opener{};
    static inline std::atomic<int> tries{0};
    static inline std::atomic<int> refused{0};
    static void VYO_CALL onEvent(VYO_Handle h, VYO_EventId, const char*) {
        if (std::this_thread::get_id() != opener.load()) return; // the monitor's events: not VYOopen's
        ++tries;
        VYO_Handle copy = h;
        if (VYOclose(&copy) == VYO_StatusIllegalOperation && copy == h) ++refused;
    }
};

TEST_F(ConnectionTest, CloseFromACallbackDuringOpenIsRefused) {
    struct Case {
        const char* what;
        uint32_t serialNumber;
        VYO_Status opened;
    } cases[] = {{"serial number mismatch", 7, VYO_StatusDeviceUnreachable},
                 {"serial number matches", 0x00012345, VYO_StatusOk}};
    for (const Case& k : cases) {
        VYO_Config c = configFor(Transport::tcp);
        c.infoEventEx = &CloseFromOpenEvent::onEvent;
        c.verbosity = 15; // the opener's register reads trace too
        c.serialNumber = k.serialNumber;
        CloseFromOpenEvent::tries = 0;
        CloseFromOpenEvent::refused = 0;
        CloseFromOpenEvent::opener = std::this_thread::get_id();
        EXPECT_EQ(VYOopen(&c, &handle), k.opened) << k.what;
        CloseFromOpenEvent::opener = std::thread::id{};
        EXPECT_GT(CloseFromOpenEvent::tries.load(), 0) << k.what;
        EXPECT_EQ(CloseFromOpenEvent::refused.load(), CloseFromOpenEvent::tries.load()) << k.what;
        if (k.opened != VYO_StatusOk) continue;
        EXPECT_TRUE(VYOisConnected(handle)) << k.what;
        EXPECT_EQ(readOne(reg::serialLow), 0x2345u) << k.what;
        EXPECT_EQ(VYOclose(&handle), VYO_StatusOk) << k.what;
    }
}

TEST(ClosingHandle, EveryEntryIsRefused) {
    vyo::net::NetInstance record;
    vyo::net::publishInstance(record); // an open handle that a VYOclose is closing
    record.closing = true;
    VYO_Handle h = record.handle();
    uint32_t v = 0;
    EXPECT_EQ(VYOsetControlCrcEnabled(h, 1), VYO_StatusIllegalOperation);
    EXPECT_EQ(VYOsetKeepAliveMsgInterval(h, 1.0f), VYO_StatusIllegalOperation);
    EXPECT_EQ(VYOreadRegister(h, 5, &v, nullptr), VYO_StatusIllegalOperation);
    EXPECT_EQ(VYOsetFrameMode(h, 3), VYO_StatusIllegalOperation);
    EXPECT_EQ(VYOwriteCurrentConfigToNvm(h), VYO_StatusIllegalOperation);
    EXPECT_EQ(VYOsetGlobalOffset(h, 1.0f), VYO_StatusIllegalOperation);
    VYO_DeviceInfo* info = nullptr;
    EXPECT_EQ(VYOgetDeviceInfo(h, &info), VYO_StatusIllegalOperation);
    EXPECT_FALSE(VYOisConnected(h));
    EXPECT_FALSE(VYOisRunning(h));
    EXPECT_FALSE(VYOisConnected(nullptr));
    EXPECT_EQ(record.controlCrcEnabled.load(), 0);
    EXPECT_EQ(vyo::net::handleUseCount(record), 0u);
    vyo::net::retireInstance(record);
}

// An entry that is still waiting for the use-count lock when VYOclose sets
// closing is refused, so VYOclose never releases a record someone is entering.
TEST(ClosingHandle, EntryWaitingForTheCountLockIsRefused) {
    for (int round = 0; round < 20; ++round) {
        vyo::net::NetInstance record;
        std::atomic<bool> starting{false};
        VYO_Status entry = VYO_StatusOk;
        std::thread caller;
        {
            std::lock_guard countLock(record.handleMutex);
            caller = std::thread([&] {
                starting = true;
                entry = vyo::net::incHandleUseCount(record);
            });
            while (!starting.load()) std::this_thread::yield();
            // Give the caller time to pass any check made before the lock;
            // the outcome must not depend on how far it got.
            for (int k = 0; k < 200; ++k) std::this_thread::yield();
            record.closing = true;
        }
        caller.join();
        EXPECT_EQ(entry, VYO_StatusIllegalOperation) << "round " << round;
        EXPECT_EQ(vyo::net::handleUseCount(record), 0u);
    }
}

// A use count that does not drop keeps the record: close gives up after 10 s
// and leaves the handle closing; a later close, once the user left, works.
TEST(CloseTimeout, HandleInUseStaysAllocatedAndClosing) {
    auto* record = new vyo::net::NetInstance;
    vyo::net::publishInstance(*record);
    vyo::net::handOutInstance(*record);
    record->info.infoEventEx = &EventLog::onEventEx;
    record->info.verbosity = 7;
    ASSERT_EQ(vyo::net::incHandleUseCount(*record), VYO_StatusOk); // a call that never returns
    VYO_Handle h = record->handle();
    EXPECT_EQ(VYOclose(&h), VYO_StatusRuntimeError);
    EXPECT_EQ(h, record->handle());
    EXPECT_TRUE(record->closing.load());
    EXPECT_TRUE(EventLog::get().contains("VYOclose(): Handle still in use, timeout"));
    EXPECT_EQ(vyo::net::incHandleUseCount(*record), VYO_StatusIllegalOperation);
    vyo::net::decHandleUseCount(*record);
    EXPECT_EQ(VYOclose(&h), VYO_StatusOk);
    EXPECT_EQ(h, nullptr);
}

} // namespace
} // namespace vyo::test
