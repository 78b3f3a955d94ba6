// The stream counters of a USB handle: what one fetch counts for each
// outcome, the capture thread's frames, and the argument and closing checks.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "tests/common/stream_statistics_of.h"
#include "usb_sim_fixture.h"

namespace {

// Takes frames from a simulated USB camera and compares the handle's counters with known totals.
// The parameterised test makes one good fetch, arms a fault, fetches again and then reads the
// counters, with a FetchCase row giving the fault and the expected totals. Two further tests cover
// reset and argument checks, and frames that reach a callback on the capture thread. In the last,
// holdFrame and the test body meet in a Held: the callback reports in and waits, the test closes
// the handle from another thread, and the callback is released once the closing status has been
// seen.
struct FetchCase {
    const char* name;
    std::function<void(int camera)> fault; // armed before the second of two fetches
    VYO_Status status;                     // of the second fetch
    // Totals over both fetches, so delivered is at least 1 from the good first one; a failed
    // second fetch adds 1 to one of the other two.
    uint64_t delivered, decodeFailed, transferFailures;
};

class UsbStatistics : public vyo::test::usb::SimTest, public ::testing::WithParamInterface<FetchCase> {};

TEST_P(UsbStatistics, OneFetchCountsOnce) {
    const FetchCase& k = GetParam();
    const int cam = usbcam_sim_attach(1001);
    VYO_Handle h = open(config(0, 1)); // distances and amplitudes
    ASSERT_NE(h, nullptr);
    VYO_Frame* f = nullptr;
    ASSERT_EQ(VYOgetFrame(h, &f, 0), VYO_StatusOk);
    // Kept because the frame is freed before the counters are read.
    const uint32_t firstCounter = f->frameCounter;
    VYOfreeFrame(&f);
    k.fault(cam);
    EXPECT_EQ(VYOgetFrame(h, &f, 0), k.status);
    if (f != nullptr) VYOfreeFrame(&f);

    const VYO_StreamStatistics s = statisticsOf(h);
    EXPECT_EQ(s.framesDelivered, k.delivered);
    EXPECT_EQ(s.framesDecodeFailed, k.decodeFailed);
    EXPECT_EQ(s.transferFailures, k.transferFailures);
    // A total of 1 means the second fetch failed; a failure must leave the last frame counter at
    // the first frame's value.
    if (k.delivered == 1) {
        EXPECT_EQ(s.lastFrameCounter, firstCounter);
    }
    // Holds in the failure cases too, since the first fetch delivered a frame.
    EXPECT_NE(s.lastFrameHostTimeUs, 0u);
    // The Ethernet-only counters stay 0.
    for (uint64_t v : {s.framesIncomplete, s.framesQueueDropped, s.datagramsReceived, s.datagramsCrcFailed,
                       s.datagramsLengthMismatch, s.datagramsTooLarge, s.datagramsForeign, s.datagramsRepeated,
                       s.datagramsOutOfRange, s.bytesReceived})
        EXPECT_EQ(v, 0u);
}

// A layout of one block with code 5. It has static storage, so the lambda below can use it without
// a capture.
const int oneBlock[] = {5};

// Endpoint 0x82 carries the frame data and 0x88 the register replies, so the two endpoint faults
// break a fetch at different stages. Both count as one transfer failure although their statuses
// differ.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, UsbStatistics,
    ::testing::Values(
        FetchCase{"Frame", [](int) {}, VYO_StatusOk, 2, 0, 0},
        FetchCase{"DataTransferFails",
                  [](int c) { usbcam_sim_inject_fault(c, USBCAM_FAULT_FAIL_TRANSFER, 0x82, 0, 0); },
                  VYO_StatusTimeOut, 1, 0, 1}, // fewer bytes than announced: a time-out
        FetchCase{"FrameShort", [](int c) { usbcam_sim_inject_fault(c, USBCAM_FAULT_SHORT_FRAME, 0, 0, 100); },
                  VYO_StatusTimeOut, 1, 0, 1},
        FetchCase{"RegisterReadTimesOut",
                  [](int c) { usbcam_sim_inject_fault(c, USBCAM_FAULT_TIMEOUT, 0x88, 0, 0); },
                  VYO_StatusCommunicationError, 1, 0, 1},
        // One block cannot make distances: fetched, but refused by the conversion.
        FetchCase{"ConversionRefused", [](int c) { usbcam_sim_set_block_layout(c, oneBlock, 1); },
                  VYO_StatusUnexpectedDataFormat, 1, 1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Has no parameter, so its tests run once through TEST_F and not once per FetchCase.
class UsbStatisticsCalls : public vyo::test::usb::SimTest {};

TEST_F(UsbStatisticsCalls, ResetAndArgumentChecks) {
    usbcam_sim_attach(1002);
    VYO_Handle h = open(config(0, 1));
    ASSERT_NE(h, nullptr);
    VYO_Frame* f = nullptr;
    ASSERT_EQ(VYOgetFrame(h, &f, 0), VYO_StatusOk);
    VYOfreeFrame(&f);
    ASSERT_EQ(statisticsOf(h).framesDelivered, 1u);
    ASSERT_EQ(VYOresetStreamStatistics(h), VYO_StatusOk);
    EXPECT_EQ(statisticsOf(h).framesDelivered, 0u);
    EXPECT_EQ(statisticsOf(h).lastFrameHostTimeUs, 0u);

    VYO_StreamStatistics s{};
    s.structSize = sizeof s;
    // A non-null value that did not come from VYOopen; it must be refused with the same status as
    // null.
    const VYO_Handle never = reinterpret_cast<VYO_Handle>(uintptr_t{0x7FFF0000});
    EXPECT_EQ(VYOgetStreamStatistics(nullptr, &s), VYO_StatusInvalidParameter);
    EXPECT_EQ(VYOgetStreamStatistics(never, &s), VYO_StatusInvalidParameter);
    EXPECT_EQ(VYOgetStreamStatistics(h, nullptr), VYO_StatusInvalidParameter);
    // The handle is valid and the pointer is set, so the size is the sole reason for the refusal.
    s.structSize = 7;
    EXPECT_EQ(VYOgetStreamStatistics(h, &s), VYO_StatusInvalidParameter);
    EXPECT_EQ(VYOresetStreamStatistics(nullptr), VYO_StatusInvalidParameter);
    EXPECT_EQ(VYOresetStreamStatistics(never), VYO_StatusInvalidParameter);
}

// The capture thread's frames are counted before the callback sees them;
// while VYOclose waits for that callback, the handle is refused as closing.
struct Held {
    // Guards the three flags below, which the capture thread and the test thread both use.
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    bool entered = false;
    bool countedBeforeCallback = false;
};
// The callback's parameters have no room for user data, so it finds the state here. It must be set
// before VYOopen, since the first frame may arrive before that call returns.
Held* held = nullptr;

void VYO_CALL holdFrame(VYO_Handle h, VYO_Frame* f) {
    VYO_StreamStatistics s{};
    s.structSize = sizeof s;
    // Asks for the statistics from inside the callback, before taking the lock: this very frame
    // must already be the last one counted.
    const bool counted = VYOgetStreamStatistics(h, &s) == VYO_StatusOk && s.framesDelivered >= 1 &&
                         s.lastFrameCounter == f->frameCounter;
    std::unique_lock lock(held->mutex);
    // The first call alone records its result, so a later frame cannot overwrite it.
    if (!held->entered) held->countedBeforeCallback = counted;
    held->entered = true;
    held->cv.notify_all();
    // Keeps the capture thread here, and with it VYOclose, until the test sets release. The flag
    // stays true, so later callbacks pass straight through.
    held->cv.wait(lock, [] { return held->release; });
}

TEST_F(UsbStatisticsCalls, CaptureThreadCountsAndClosingIsRefused) {
    Held state;
    held = &state;
    usbcam_sim_attach(1003);
    VYO_Config c = config(0, 1);
    c.frameArrivedEx = holdFrame;
    VYO_Handle h = nullptr;
    // Opened directly and not through open(), so TearDown does not know this handle and the test
    // closes it itself.
    ASSERT_EQ(VYOopen(&c, &h), VYO_StatusOk);
    {
        std::unique_lock lock(state.mutex);
        ASSERT_TRUE(state.cv.wait_for(lock, std::chrono::seconds(20), [&] { return state.entered; }));
    }
    EXPECT_TRUE(state.countedBeforeCallback);
    // A copy, because VYOclose gets the address of h on the other thread while this thread goes on
    // using the value.
    VYO_Handle closing = h;
    // Needs its own thread: the call waits for the held callback, which this thread has yet to
    // release.
    std::thread closer([&] { EXPECT_EQ(VYOclose(&h), VYO_StatusOk); });
    VYO_StreamStatistics s{};
    s.structSize = sizeof s;
    VYO_Status status = VYO_StatusOk;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The closer may not have reached VYOclose yet, so Ok is accepted until the status changes;
    // the deadline keeps the loop from running for ever.
    while (status == VYO_StatusOk && std::chrono::steady_clock::now() < deadline) {
        status = VYOgetStreamStatistics(closing, &s);
        std::this_thread::yield();
    }
    EXPECT_EQ(status, VYO_StatusIllegalOperation);
    EXPECT_EQ(VYOresetStreamStatistics(closing), VYO_StatusIllegalOperation);
    {
        // Set under the mutex, so the change cannot fall between the callback's check of release
        // and its going to sleep, where the notification would be lost.
        std::lock_guard lock(state.mutex);
        state.release = true;
    }
    state.cv.notify_all();
    // Must come before the test returns, since the closer uses h and the callback uses state, both
    // locals of this function.
    closer.join();
    EXPECT_EQ(VYOgetStreamStatistics(closing, &s), VYO_StatusInvalidParameter); // closed: no handle at all
    held = nullptr;
}

} // namespace
