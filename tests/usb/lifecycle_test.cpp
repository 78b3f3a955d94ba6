// Opening and closing handles: which camera, what is reported, what a
// failure leaves behind (nothing), and what closed or unknown handles get.
#include <gtest/gtest.h>

#include "libusb0/libusb01.h"
#include "support/os_process.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "usbframes/default_directions.h"
#include "usb/device_table.h"
#include "usb/usb_instance.h"
#include "usb_sim_fixture.h"
#include "tests/common/eventually.h"

using namespace vyo::usb;
using vyo::test::usb::slotsInUse;

namespace {

struct Recorded {
    VYO_Handle handle;
    VYO_EventId id;
    std::string text;
};
std::mutex recordMutex;
std::vector<Recorded> recorded;

void VYO_CALL recordEvent(VYO_EventId id, const char* text) {
    std::lock_guard lock(recordMutex);
    recorded.push_back({nullptr, id, text});
}
void VYO_CALL recordEventEx(VYO_Handle h, VYO_EventId id, const char* text) {
    std::lock_guard lock(recordMutex);
    recorded.push_back({h, id, text});
}

class Lifecycle : public vyo::test::usb::SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        recorded.clear();
    }
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (const auto& r : recorded) out.push_back(r.text);
        return out;
    }
};

TEST_F(Lifecycle, TheSimulatorStandsInForTheUsbLibrary) {
    const std::string file = vyo::os::moduleFileOf(reinterpret_cast<void*>(&usb_bulk_read));
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(file, vyo::os::moduleFileOf(reinterpret_cast<void*>(&usbcam_sim_reset))) << file;
}

TEST_F(Lifecycle, NoCameraIsUnreachableAndSaysSo) {
    VYO_Config c = config();
    c.infoEvent = recordEvent;
    c.verbosity = 1;
    VYO_Handle h = reinterpret_cast<VYO_Handle>(1);
    EXPECT_EQ(VYOopen(&c, &h), VYO_StatusDeviceUnreachable);
    EXPECT_EQ(h, nullptr);
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].id, VYO_EventIdConnectionError);
    EXPECT_EQ(recorded[0].text, "VYOopen: No device found");

    usbcam_sim_attach(1);
    c.serialNumber = 2;
    c.infoEventEx = recordEventEx; // not yet: there is no handle to pass
    EXPECT_EQ(VYOopen(&c, &h), VYO_StatusDeviceUnreachable);
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[1].handle, nullptr);
    EXPECT_EQ(recorded[1].text, "Q410 with specified serial number not found");

    c.verbosity = 0;
    EXPECT_EQ(VYOopen(&c, &h), VYO_StatusDeviceUnreachable);
    EXPECT_EQ(recorded.size(), 2u);
}

TEST_F(Lifecycle, ArgumentsAreChecked) {
    VYO_Config c = config();
    VYO_Handle h = nullptr;
    EXPECT_EQ(VYOopen(nullptr, &h), VYO_StatusInvalidParameter);
    EXPECT_EQ(VYOopen(&c, nullptr), VYO_StatusInvalidParameter);
    EXPECT_EQ(VYOclose(nullptr), VYO_StatusInvalidParameter);
    VYO_Handle zero = nullptr;
    EXPECT_EQ(VYOclose(&zero), VYO_StatusInvalidParameter);
    VYO_Handle neverIssued = toHandle(0xFFFFFFF0u);
    EXPECT_EQ(VYOclose(&neverIssued), VYO_StatusInvalidParameter);
    // Values that do not fit 32 bits name no handle (where a handle has more bits).
    if constexpr (sizeof(uintptr_t) > 4) {
        VYO_Handle wide = reinterpret_cast<VYO_Handle>(static_cast<uintptr_t>(uint64_t{1} << 40 | 1));
        EXPECT_EQ(VYOclose(&wide), VYO_StatusInvalidParameter);
    }
}

TEST_F(Lifecycle, VerbosityDecidesWhatAnOpenReports) {
    usbcam_sim_attach(1);
    struct Case {
        uint8_t verbosity;
        std::vector<std::string> expected;
    } cases[] = {{4, {}},
                 {5, {"VYOopen: Connected"}},
                 {8, {"zFactors set to 1 by default", "VYOopen: Connected"}}};
    for (const Case& k : cases) {
        recorded.clear();
        VYO_Config c = config();
        c.infoEvent = recordEvent;
        c.verbosity = k.verbosity;
        VYO_Handle h = open(c);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(texts(), k.expected) << int{k.verbosity};
        ASSERT_EQ(close(h), VYO_StatusOk);
    }
}

TEST_F(Lifecycle, InfoEventExReceivesTheNewHandle) {
    usbcam_sim_attach(1);
    VYO_Config c = config();
    c.infoEvent = recordEvent;
    c.infoEventEx = recordEventEx;
    c.verbosity = 5;
    VYO_Handle h = open(c);
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].handle, h);
    EXPECT_EQ(recorded[0].id, VYO_EventIdConnectionEstablished);
}

// A callback of VYOopen's own events closing the handle it is given is
// refused until VYOopen has returned it: such a close took the camera away
// and VYOopen still returned the dead handle as a success (or, before the
// handle was callable, the close said there was no such handle).
struct CloseFromOpenEvent {
    static inline std::atomic<int> tries{0};
    static inline std::atomic<int> refused{0};
    static void VYO_CALL onEvent(VYO_Handle h, VYO_EventId, const char*) {
        ++tries;
        VYO_Handle copy = h;
        if (VYOclose(&copy) == VYO_StatusIllegalOperation) ++refused;
    }
};

TEST_F(Lifecycle, CloseFromACallbackDuringOpenIsRefused) {
    int cam = usbcam_sim_attach(1);
    VYO_Config c = config();
    c.infoEventEx = CloseFromOpenEvent::onEvent;
    c.verbosity = 8; // "zFactors set to 1 by default", then "VYOopen: Connected"
    CloseFromOpenEvent::tries = 0;
    CloseFromOpenEvent::refused = 0;
    VYO_Handle h = open(c);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(CloseFromOpenEvent::tries.load(), 2);
    EXPECT_EQ(CloseFromOpenEvent::refused.load(), 2);
    EXPECT_TRUE(usbcam_sim_is_claimed(cam));
    uint32_t v = 0;
    EXPECT_EQ(VYOreadRegister(h, 1, &v, nullptr), VYO_StatusOk);
    EXPECT_EQ(close(h), VYO_StatusOk);
}

TEST_F(Lifecycle, OpenSetsUpTheInstance) {
    int cam = usbcam_sim_attach(1);
    usbcam_sim_set_register(cam, 56, 0x1234);
    VYO_Handle h = open(config(0, 2));
    auto lease = enterInstance(h);
    ASSERT_TRUE(lease);
    EXPECT_EQ(lease->frameMode.load(), 2);
    EXPECT_EQ(lease->firmwareVersionWord, 0x1234u);
    const ConversionSettings& conversion = lease->conversion;
    EXPECT_EQ(conversion.filterWindowSize(), 3u);
    EXPECT_EQ(conversion.filterEnabled(), 0u);
    ASSERT_TRUE(conversion.zFactors);
    EXPECT_EQ(conversion.zFactors[0], 1.0f);
    EXPECT_EQ(conversion.zFactors[vyo::pixelCount - 1], 1.0f);
    EXPECT_FALSE(lease->captureThread.joinable());
    // All ones: the conversions skip them; no calibration file: the defaults.
    const vyo::AcquireSettings s = conversion.snapshot(2, lease->firmwareVersionWord);
    EXPECT_EQ(s.zFactors, nullptr);
    EXPECT_EQ(s.directions.z, vyo::defaultDirectionZ);
    EXPECT_EQ(s.filter.windowSize, 3);
    EXPECT_EQ(s.firmwareVersionWord, 0x1234u);
    EXPECT_EQ(vyo::test::usb::simRegister(cam, 133), 4u);
}

TEST_F(Lifecycle, OpenBySerialNumberTakesThatCamera) {
    int a = usbcam_sim_attach(100);
    int b = usbcam_sim_attach(200);
    VYO_Handle h = open(200);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(usbcam_sim_is_claimed(b));
    EXPECT_FALSE(usbcam_sim_is_claimed(a));
    // The first free camera is then the other one.
    VYO_Handle h2 = open(0);
    EXPECT_TRUE(usbcam_sim_is_claimed(a));
    EXPECT_NE(h, h2);
}

TEST_F(Lifecycle, TenHandlesAndTheEleventhIsRefused) {
    std::vector<int> cams;
    for (uint32_t i = 0; i < 11; ++i) cams.push_back(usbcam_sim_attach(500 + i));
    for (int i = 0; i < 10; ++i) ASSERT_NE(open(), nullptr) << i;
    EXPECT_EQ(slotsInUse(), 10);
    VYO_Config c = config();
    VYO_Handle h = nullptr;
    EXPECT_EQ(VYOopen(&c, &h), VYO_StatusDeviceUnreachable);
    EXPECT_EQ(h, nullptr);
    EXPECT_FALSE(usbcam_sim_is_claimed(cams[10]));
    // Closing one makes room; the bus order puts the freed camera first.
    ASSERT_EQ(close(handles_[3]), VYO_StatusOk);
    EXPECT_FALSE(usbcam_sim_is_claimed(cams[3]));
    EXPECT_NE(open(), nullptr);
    EXPECT_TRUE(usbcam_sim_is_claimed(cams[3]));
    EXPECT_FALSE(usbcam_sim_is_claimed(cams[10]));
}

struct OpenFailure {
    const char* name;
    VYO_FrameMode frameMode;
    usbcam_fault_kind kind; // 0: none
    int endpoint;
    unsigned skip;
    int value;
    VYO_Status status;
};

class OpenFailures : public Lifecycle, public ::testing::WithParamInterface<OpenFailure> {};

// Every failure gives the camera back: no slot, no USB handle, no claim,
// no handle value (ASan checks that nothing leaks).
TEST_P(OpenFailures, LeaveNothingBehind) {
    const OpenFailure& f = GetParam();
    int cam = usbcam_sim_attach(9);
    if (f.kind != 0) usbcam_sim_inject_fault(cam, f.kind, f.endpoint, f.skip, f.value);
    VYO_Config c = config(0, f.frameMode);
    VYO_Handle h = nullptr;
    EXPECT_EQ(VYOopen(&c, &h), f.status);
    EXPECT_EQ(h, nullptr);
    EXPECT_FALSE(usbcam_sim_is_claimed(cam));
    EXPECT_EQ(slotsInUse(), 0);
    EXPECT_EQ(usbcam_sim_open_handle_count(), 0);
    // The camera is free for the next attempt (unless it was unplugged).
    usbcam_sim_clear_faults(cam);
    if (f.kind != USBCAM_FAULT_UNPLUG) {
        EXPECT_NE(open(), nullptr);
    }
}

// Replies on 0x88 during an open in frame mode 0: the flush read, then
// status and value of register 15, then of register 56.
INSTANTIATE_TEST_SUITE_P(
    Table, OpenFailures,
    ::testing::Values(
        OpenFailure{"FrameMode5", 5, usbcam_fault_kind(0), 0, 0, 0, VYO_StatusNotSupported},
        OpenFailure{"FrameModeNegative", -3, usbcam_fault_kind(0), 0, 0, 0, VYO_StatusNotSupported},
        OpenFailure{"Register15Unreadable", 0, USBCAM_FAULT_FAIL_TRANSFER, 0x88, 1, 0, VYO_StatusDeviceUnreachable},
        OpenFailure{"ModeWordRefused", 1, USBCAM_FAULT_STATUS_CODE, 0, 1, 16, VYO_StatusIllegalOperation},
        OpenFailure{"Register56Unreadable", 0, USBCAM_FAULT_FAIL_TRANSFER, 0x88, 3, 0, VYO_StatusCommunicationError},
        OpenFailure{"UnpluggedDuringOpen", 0, USBCAM_FAULT_UNPLUG, 0x88, 2, 0, VYO_StatusDeviceUnreachable}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Lifecycle, CloseTwiceAndClosedHandlesAreErrors) {
    usbcam_sim_attach(1);
    VYO_Handle h = open();
    VYO_Handle copy = h;
    ASSERT_EQ(VYOclose(&h), VYO_StatusOk);
    handles_.clear();
    EXPECT_EQ(h, copy); // the variable itself is left alone
    EXPECT_EQ(VYOclose(&copy), VYO_StatusInvalidParameter);
    uint32_t v = 0;
    EXPECT_EQ(VYOreadRegister(copy, 1, &v, nullptr), VYO_StatusInvalidParameter);
    // A new open gets a value of its own; the old one stays dead.
    VYO_Handle again = open();
    EXPECT_NE(again, copy);
    EXPECT_EQ(VYOreadRegister(copy, 1, &v, nullptr), VYO_StatusInvalidParameter);
    EXPECT_EQ(VYOreadRegister(again, 1, &v, nullptr), VYO_StatusOk);
}

TEST_F(Lifecycle, FailedUsbCloseIsReportedAndEndsTheHandle) {
    int cam = usbcam_sim_attach(1);
    VYO_Handle h = open();
    handles_.clear();
    usbcam_sim_inject_fault(cam, USBCAM_FAULT_CLOSE_FAILS, 0, 0, 0);
    EXPECT_EQ(VYOclose(&h), VYO_StatusRuntimeError);
    uint32_t v = 0;
    EXPECT_EQ(VYOreadRegister(h, 1, &v, nullptr), VYO_StatusInvalidParameter);
    EXPECT_EQ(VYOclose(&h), VYO_StatusInvalidParameter);
    EXPECT_FALSE(usbcam_sim_is_claimed(cam));
}

TEST_F(Lifecycle, UnplugDuringAnExchangeFailsThatCallAndCloseStillWorks) {
    int cam = usbcam_sim_attach(1);
    VYO_Handle h = open();
    usbcam_sim_inject_fault(cam, USBCAM_FAULT_UNPLUG, 0x88, 0, 0); // after the header went out
    uint32_t v = 0;
    EXPECT_EQ(VYOreadRegister(h, 1, &v, nullptr), VYO_StatusDeviceUnreachable);
    EXPECT_EQ(VYOsetIntegrationTime(h, 5), VYO_StatusDeviceUnreachable);
    EXPECT_EQ(VYOisRunning(h), 1); // not asked of the camera
    EXPECT_EQ(VYOisConnected(h), 1);
    EXPECT_EQ(close(h), VYO_StatusOk);
    EXPECT_EQ(usbcam_sim_open_handle_count(), 0);
    // Plugged in again, it opens as a new device.
    usbcam_sim_attach(1);
    EXPECT_NE(open(), nullptr);
    EXPECT_EQ(VYOisRunning(nullptr), 0);
    EXPECT_EQ(VYOisConnected(nullptr), 0);
}

TEST_F(Lifecycle, FrameWithoutCaptureThread) {
    usbcam_sim_attach(1);
    VYO_Handle h = open();
    VYO_Frame* frame = nullptr;
    EXPECT_EQ(VYOgetFrame(h, &frame, 0), VYO_StatusOk);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(VYOfreeFrame(&frame), VYO_StatusOk);
}

// Calls on a handle while another thread closes it either finish or are
// refused; none works on a released slot (ThreadSanitizer watches).
TEST_F(Lifecycle, CallsRacingACloseAreSafe) {
    usbcam_sim_attach(1);
    usbcam_sim_attach(2);
    VYO_Handle h = open();
    VYO_Handle other = open();
    std::atomic<bool> stop{false};
    std::atomic<int> refused{0};
    std::atomic<int> done{0};
    auto hammer = [&](VYO_Handle target) {
        while (!stop.load()) {
            uint32_t v = 0;
            VYO_Status s = VYOreadRegister(target, 1, &v, nullptr);
            if (s == VYO_StatusOk) ++done;
            else if (s == VYO_StatusInvalidParameter) ++refused;
            else ADD_FAILURE() << s;
            if (s == VYO_StatusInvalidParameter) break;
        }
    };
    std::thread t1(hammer, h), t2(hammer, h), t3(hammer, other);
    // Let them get going, then close underneath them.
    while (done.load() < 50) std::this_thread::yield();
    EXPECT_EQ(close(h), VYO_StatusOk);
    t1.join();
    t2.join();
    stop.store(true);
    t3.join();
    EXPECT_EQ(refused.load(), 2);
    uint32_t v = 0;
    EXPECT_EQ(VYOreadRegister(other, 1, &v, nullptr), VYO_StatusOk);
}

// Opens from several threads at once each take a camera of their own.
TEST_F(Lifecycle, ConcurrentOpensTakeDistinctCameras) {
    constexpr int n = 4;
    std::vector<int> cams;
    for (int i = 0; i < n; ++i) cams.push_back(usbcam_sim_attach(700 + i));
    std::vector<VYO_Handle> opened(n, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
        threads.emplace_back([&, i] {
            VYO_Config c = config();
            EXPECT_EQ(VYOopen(&c, &opened[i]), VYO_StatusOk);
        });
    for (auto& t : threads) t.join();
    std::vector<uint32_t> serials;
    for (VYO_Handle h : opened) {
        ASSERT_NE(h, nullptr);
        handles_.push_back(h);
        uint32_t identity = 0;
        ASSERT_EQ(VYOreadRegister(h, 1, &identity, nullptr), VYO_StatusOk);
        serials.push_back(identity & 0xFFFFF);
    }
    std::sort(serials.begin(), serials.end());
    EXPECT_EQ(serials, (std::vector<uint32_t>{700, 701, 702, 703}));
}

// A close waits for a call in flight on the same handle, so that call still
// finds its camera: here a flash update whose progress callback runs while
// the close has begun (new calls are already refused then).
VYO_Handle inFlight = nullptr;
std::atomic<bool> closeSeen{false};
std::atomic<bool> inCallback{false};
void VYO_CALL holdUntilCloseBegins(VYO_Status, uint8_t percentage) {
    if (percentage != 0) return;
    inCallback = true;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        uint32_t v = 0;
        if (VYOreadRegister(inFlight, 1, &v, nullptr) == VYO_StatusInvalidParameter) {
            closeSeen = true;
            return;
        }
        std::this_thread::yield();
    }
}

TEST_F(Lifecycle, CloseWaitsForACallInFlight) {
    int cam = usbcam_sim_attach(1);
    VYO_Handle h = open();
    inFlight = h;
    closeSeen = false;
    inCallback = false;
    uint8_t image[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    VYO_FlashUpdateConfig request{VYO_FlashTargetFirmware, 0, 0, image, 8};
    std::atomic<VYO_Status> flashed{VYO_StatusRuntimeError};
    std::thread flasher([&] { flashed = VYOflashUpdate(h, &request, holdUntilCloseBegins); });
    // Close once the flash holds the handle (its first progress call).
    while (!inCallback.load()) std::this_thread::yield();
    EXPECT_EQ(close(h), VYO_StatusOk);
    flasher.join();
    EXPECT_TRUE(closeSeen.load());
    EXPECT_EQ(flashed.load(), VYO_StatusOk);
    EXPECT_EQ(usbcam_sim_commit_count(cam, 0xA0), 1);
}

// A VYOgetFrame waiting without time-out ends when its handle is closed:
// from another thread, and from a frame callback whose capture thread
// VYOclose joins (that close used to hang).
const int noFrameLayout[] = {1, 2}; // two blocks never make a frame of mode 1

TEST_F(Lifecycle, EndlessFrameWaitEndsWhenTheHandleCloses) {
    int cam = usbcam_sim_attach(1);
    VYO_Handle h = open(config(0, 1));
    usbcam_sim_set_block_layout(cam, noFrameLayout, 2);
    usbcam_sim_clear_events();
    auto waiter = std::async(std::launch::async, [h] {
        VYO_Frame* f = nullptr;
        return VYOgetFrame(h, &f, 0xFFFFFFFFu);
    });
    vyo::test::eventually([] { return vyo::test::usb::registerReads().size() >= 3; });
    ASSERT_EQ(close(h), VYO_StatusOk);
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(waiter.get(), VYO_StatusIllegalOperation);
}

std::atomic<int> callbackCamera{0};
std::atomic<bool> waitingInCallback{false};
std::atomic<VYO_Status> callbackWait{VYO_StatusOk};
void VYO_CALL waitForeverInCallback(VYO_Handle h, VYO_Frame*) {
    if (waitingInCallback.exchange(true)) return;
    usbcam_sim_set_block_layout(callbackCamera.load(), noFrameLayout, 2);
    VYO_Frame* f = nullptr;
    callbackWait = VYOgetFrame(h, &f, 0xFFFFFFFFu);
}

TEST_F(Lifecycle, EndlessFrameWaitInAFrameCallbackLetsCloseFinish) {
    callbackCamera = usbcam_sim_attach(1);
    waitingInCallback = false;
    callbackWait = VYO_StatusOk;
    VYO_Config c = config(0, 1);
    c.frameArrivedEx = waitForeverInCallback;
    VYO_Handle h = open(c);
    ASSERT_TRUE(vyo::test::eventually([] { return waitingInCallback.load(); }));
    auto closing = std::async(std::launch::async, [&] { return close(h); });
    ASSERT_EQ(closing.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(closing.get(), VYO_StatusOk);
    EXPECT_EQ(callbackWait.load(), VYO_StatusIllegalOperation);
}

} // namespace
