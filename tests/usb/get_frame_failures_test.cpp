// VYOgetFrame's failures and time-outs on a simulated Q410 camera: a stored
// mode it cannot serve, transfer faults and their reports, the time-out's
// attempts, and the longest time-out waiting out a run of bad transfers.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/eventually.h"
#include "usb_frames_fixture.h"
#include "usb/usb_instance.h"

namespace vyo::test::usb {
namespace {

using namespace std::chrono_literals;

TEST_F(UsbFrames, UnsupportedStoredModeTouchesNoCamera) {
    VYO_Handle h = open(cfg(1, 5));
    for (VYO_FrameMode bad : {5, 9, -1}) {
        vyo::usb::enterInstance(h)->frameMode.store(bad);
        const int before = bulkTransferCount();
        frame(h, VYO_StatusIllegalOperation, 0);
        EXPECT_EQ(bulkTransferCount(), before);
        EXPECT_TRUE(sawEvent("VYOgetFrame: frame mode nor supported  (" + std::to_string(bad) + ")"));
    }
}

struct FaultCase {
    const char* name;
    usbcam_fault_kind kind;
    int endpoint;
    unsigned skip;
    int value;
    VYO_Status status;
    const char* event;
};

class UsbFrameFaults : public UsbFrames, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(UsbFrameFaults, StatusAndReport) {
    const FaultCase& fc = GetParam();
    for (uint8_t verbosity : {4, 5}) {
        VYO_Handle h = open(cfg(1, verbosity));
        clearEvents();
        ASSERT_EQ(usbcam_sim_inject_fault(camera, fc.kind, fc.endpoint, fc.skip, fc.value), 0);
        frame(h, fc.status, 0);
        EXPECT_EQ(sawEvent(fc.event), verbosity >= 5) << int(verbosity);
        // The next call starts afresh.
        usbcam_sim_clear_faults(camera);
        EXPECT_NE(frame(h), nullptr);
        close(h);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, UsbFrameFaults,
    ::testing::Values(
        FaultCase{"RegisterReadFails", USBCAM_FAULT_FAIL_TRANSFER, 0x06, 0, 0, VYO_StatusCommunicationError,
                  "VYOgetFrame: error reading register  (-3)"},
        FaultCase{"ShortFrame", USBCAM_FAULT_SHORT_FRAME, 0, 0, 100, VYO_StatusTimeOut,
                  "VYOgetFrame: error getting frame  (-9)"},
        FaultCase{"DataReadRefused", USBCAM_FAULT_STATUS_CODE, 0, 1, 3, VYO_StatusCommunicationError,
                  "VYOgetFrame: error getting frame  (-12)"},
        FaultCase{"DataTransferFails", USBCAM_FAULT_FAIL_TRANSFER, 0x82, 0, 0, VYO_StatusTimeOut,
                  "VYOgetFrame: error getting frame  (-9)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsbFrames, GetFrameTimeOut) {
    VYO_Handle h = open(cfg(1));
    // Transfers of two blocks never make a mode-1 frame.
    const int codes[] = {1, 2};
    usbcam_sim_set_block_layout(camera, codes, 2);
    usbcam_sim_clear_events();
    frame(h, VYO_StatusUnexpectedDataFormat, 0);
    EXPECT_EQ(registerReads(), std::vector<int>{3}); // exactly one attempt
    const auto t0 = std::chrono::steady_clock::now();
    frame(h, VYO_StatusUnexpectedDataFormat, 60);
    // The library's tick counts whole milliseconds, so allow for one.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 59ms);
    EXPECT_GT(registerReads().size(), 2u);
    // A handle of 0 fails every attempt until the time-out.
    const auto t1 = std::chrono::steady_clock::now();
    VYO_Frame* f = nullptr;
    EXPECT_EQ(VYOgetFrame(nullptr, &f, 30), VYO_StatusInvalidParameter);
    EXPECT_GE(std::chrono::steady_clock::now() - t1, 29ms);
    EXPECT_EQ(VYOgetFrame(h, nullptr, 0), VYO_StatusInvalidParameter);
}

TEST_F(UsbFrames, LongestTimeOutWaitsForTheFrame) {
    VYO_Handle h = open(cfg(1));
    const int codes[] = {1, 2};
    usbcam_sim_set_block_layout(camera, codes, 2); // no mode-1 frame for now
    usbcam_sim_clear_events();
    VYO_Status status = VYO_StatusRuntimeError;
    std::thread waiter([&] {
        VYO_Frame* f = nullptr;
        status = VYOgetFrame(h, &f, 0xFFFFFFFFu);
        VYOfreeFrame(&f);
    });
    // Once a few attempts have failed, the camera sends whole frames again.
    vyo::test::eventually([] { return registerReads().size() >= 3; });
    usbcam_sim_set_block_layout(camera, nullptr, 0);
    waiter.join();
    EXPECT_EQ(status, VYO_StatusOk);
}

} // namespace
} // namespace vyo::test::usb
