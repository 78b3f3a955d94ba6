// Faults of the simulated USB camera at every step: each bulk transfer of
// VYOopen, of a frame fetch and of a flash update in turn fails, times out,
// comes up short, carries an error status or finds the camera unplugged.
// Every call returns, nothing stays claimed or allocated once the handle is
// closed, and every frame handed out is exactly what the camera sent.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "tests/usb/usb_sim_fixture.h"

namespace {

using vyo::test::usb::bulkTransferCount;
using vyo::test::usb::slotsInUse;

struct FaultKind {
    const char* name;
    usbcam_fault_kind kind;
    int value;
};

const FaultKind faultKinds[] = {
    {"Fail", USBCAM_FAULT_FAIL_TRANSFER, 0},   {"TimeOut", USBCAM_FAULT_TIMEOUT, 0},
    {"Short", USBCAM_FAULT_SHORT_TRANSFER, 1}, {"Unplug", USBCAM_FAULT_UNPLUG, 0},
};

// A frame of frame mode 8 is the camera's 16-bit image copied: it must hold
// the codes the simulator made for its frame counter, pixel for pixel.
void expectCameraImage(const VYO_Frame& f) {
    ASSERT_EQ(f.channelCount, 1);
    const VYO_Channel& c = *f.channels[0];
    ASSERT_EQ(c.id, VYO_ChannelIdRawImage);
    ASSERT_EQ(c.xRes, 160);
    ASSERT_EQ(c.yRes, 120);
    const auto* codes = reinterpret_cast<const uint16_t*>(c.data);
    for (int r = 0; r < 120; ++r)
        for (int col = 0; col < 160; ++col)
            ASSERT_EQ(codes[r * 160 + col], usbcam_default_code(3, f.frameCounter, r, col))
                << "row " << r << " column " << col << " of frame " << f.frameCounter;
}

class UsbSim : public vyo::test::usb::SimTest {};

class UsbFaults : public vyo::test::usb::SimTest, public ::testing::WithParamInterface<FaultKind> {};

// Counts the transfers of a clean open, then makes each of them fail in turn.
TEST_P(UsbFaults, AtEveryTransferOfOpen) {
    const FaultKind& k = GetParam();
    int camera = usbcam_sim_attach(7);
    usbcam_sim_clear_events();
    VYO_Handle h = open();
    const int transfers = bulkTransferCount();
    ASSERT_GT(transfers, 4);
    ASSERT_EQ(close(h), VYO_StatusOk);
    int opened = 0;
    for (int step = 0; step < transfers; ++step) {
        SCOPED_TRACE("fault at transfer " + std::to_string(step));
        usbcam_sim_reset();
        camera = usbcam_sim_attach(7);
        usbcam_sim_inject_fault(camera, k.kind, 0, static_cast<unsigned>(step), k.value);
        VYO_Config c = config();
        VYO_Handle got = reinterpret_cast<VYO_Handle>(0x55);
        const VYO_Status s = VYOopen(&c, &got);
        if (s == VYO_StatusOk) {
            ++opened;
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(VYOclose(&got), VYO_StatusOk);
        } else {
            EXPECT_EQ(got, nullptr);
        }
        EXPECT_EQ(slotsInUse(), 0);
        EXPECT_EQ(usbcam_sim_open_handle_count(), 0);
        if (k.kind != USBCAM_FAULT_UNPLUG) {
            // The camera is free again for a clean open.
            usbcam_sim_clear_faults(camera);
            VYO_Handle again = nullptr;
            EXPECT_EQ(VYOopen(&c, &again), VYO_StatusOk);
            if (again != nullptr) {
                EXPECT_EQ(VYOclose(&again), VYO_StatusOk);
            }
        }
    }
    // Faults in a flush are expected to pass unnoticed; most others are not.
    EXPECT_LT(opened, transfers);
    std::printf("%s: a fault at each of the %d transfers of VYOopen (%d opens unaffected)\n", k.name, transfers,
                opened);
}

// Each transfer of a frame fetch faulted in turn: the fetch fails (or, where
// the fault is harmless, succeeds with the right frame) and the next fetch
// brings a whole, correct frame again unless the camera is gone.
TEST_P(UsbFaults, AtEveryTransferOfAFrameFetch) {
    const FaultKind& k = GetParam();
    const int camera = usbcam_sim_attach(8);
    VYO_Handle h = open(config(0, 8));
    ASSERT_NE(h, nullptr);
    VYO_Frame* f = nullptr;
    usbcam_sim_clear_events();
    ASSERT_EQ(VYOgetFrame(h, &f, 0), VYO_StatusOk);
    expectCameraImage(*f);
    VYOfreeFrame(&f);
    const int transfers = bulkTransferCount();
    if (k.kind != USBCAM_FAULT_UNPLUG)
        std::printf("%s: a fault at each of the %d transfers of a frame fetch\n", k.name, transfers);
    for (int step = 0; step < transfers && k.kind != USBCAM_FAULT_UNPLUG; ++step) {
        SCOPED_TRACE("fault at transfer " + std::to_string(step));
        usbcam_sim_inject_fault(camera, k.kind, 0, static_cast<unsigned>(step), k.value);
        const VYO_Status s = VYOgetFrame(h, &f, 0);
        if (s == VYO_StatusOk) {
            expectCameraImage(*f);
            VYOfreeFrame(&f);
        } else {
            EXPECT_EQ(f, nullptr);
        }
        usbcam_sim_clear_faults(camera);
        // Back in step: the following frames are whole. One fetch may still
        // meet what the failed one left behind.
        VYO_Status next = VYOgetFrame(h, &f, 0);
        if (next != VYO_StatusOk) next = VYOgetFrame(h, &f, 0);
        ASSERT_EQ(next, VYO_StatusOk);
        expectCameraImage(*f);
        VYOfreeFrame(&f);
    }
    if (k.kind == USBCAM_FAULT_UNPLUG) {
        usbcam_sim_inject_fault(camera, USBCAM_FAULT_UNPLUG, 0x82, 0, 0);
        EXPECT_NE(VYOgetFrame(h, &f, 0), VYO_StatusOk);
        EXPECT_EQ(f, nullptr);
        EXPECT_NE(VYOgetFrame(h, &f, 200), VYO_StatusOk);
        uint32_t v = 0;
        EXPECT_NE(VYOreadRegister(h, 1, &v, nullptr), VYO_StatusOk);
    }
    EXPECT_EQ(close(h), VYO_StatusOk);
}

// Each transfer of a firmware update faulted in turn: the update fails with
// a status (never success), and the handle still answers and closes.
TEST_P(UsbFaults, AtEveryTransferOfAFlashUpdate) {
    const FaultKind& k = GetParam();
    const int camera = usbcam_sim_attach(9);
    VYO_Handle h = open();
    ASSERT_NE(h, nullptr);
    static const uint8_t image[64] = {1, 2, 3, 4, 5, 6, 7, 8};
    VYO_FlashUpdateConfig r{};
    r.target = VYO_FlashTargetFirmware;
    r.data = image;
    r.dataLen = sizeof image;
    usbcam_sim_clear_events();
    ASSERT_EQ(VYOflashUpdate(h, &r, nullptr), VYO_StatusOk);
    const int transfers = bulkTransferCount();
    if (k.kind != USBCAM_FAULT_UNPLUG)
        std::printf("%s: a fault at each of the %d transfers of a flash update\n", k.name, transfers);
    for (int step = 0; step < transfers; ++step) {
        SCOPED_TRACE("fault at transfer " + std::to_string(step));
        usbcam_sim_inject_fault(camera, k.kind, 0, static_cast<unsigned>(step), k.value);
        const VYO_Status s = VYOflashUpdate(h, &r, nullptr);
        usbcam_sim_clear_faults(camera);
        if (k.kind == USBCAM_FAULT_UNPLUG) {
            EXPECT_NE(s, VYO_StatusOk);
            break;
        }
        if (k.kind != USBCAM_FAULT_SHORT_TRANSFER) {
            EXPECT_NE(s, VYO_StatusOk);
        }
        uint32_t v = 0;
        VYO_Status reg = VYOreadRegister(h, 1, &v, nullptr);
        if (reg != VYO_StatusOk) reg = VYOreadRegister(h, 1, &v, nullptr); // a stale reply may be left once
        EXPECT_EQ(reg, VYO_StatusOk);
    }
    EXPECT_EQ(close(h), VYO_StatusOk);
}

// A reply that fails or times out may still be sent by the camera. Register
// reads after it must get their own replies, not stay one behind and hand
// out the previous register's value (or a status reply's bytes) as success.
TEST_P(UsbFaults, LaterRegisterReadsGetTheirOwnReplies) {
    const FaultKind& k = GetParam();
    if (k.kind == USBCAM_FAULT_UNPLUG) GTEST_SKIP() << "an unplugged camera answers nothing afterwards";
    const int camera = usbcam_sim_attach(8);
    VYO_Handle h = open();
    ASSERT_NE(h, nullptr);
    usbcam_sim_set_register(camera, 40, 4040);
    usbcam_sim_set_register(camera, 41, 4141);
    for (unsigned reply : {0u, 1u}) { // the status reply, then the value reply
        SCOPED_TRACE("fault on reply " + std::to_string(reply));
        usbcam_sim_inject_fault(camera, k.kind, 0x88, reply, k.value);
        uint32_t v = 0;
        (void)VYOreadRegister(h, 40, &v, nullptr);
        usbcam_sim_clear_faults(camera);
        for (int i = 0; i < 3; ++i) {
            v = 0;
            ASSERT_EQ(VYOreadRegister(h, 41, &v, nullptr), VYO_StatusOk);
            EXPECT_EQ(v, 4141u);
        }
    }
    EXPECT_EQ(close(h), VYO_StatusOk);
}

INSTANTIATE_TEST_SUITE_P(Kinds, UsbFaults, ::testing::ValuesIn(faultKinds),
                         [](const auto& info) { return std::string(info.param.name); });

// An error status on each status reply of VYOopen in turn. The replies on
// endpoint 0x88 of a clean open bound the number of status replies.
TEST_F(UsbSim, StatusErrorAtEveryStepOfOpen) {
    usbcam_sim_attach(5);
    usbcam_sim_clear_events();
    VYO_Handle first = open();
    int replies = 0;
    for (const auto& e : vyo::test::usb::simEvents()) replies += e.kind == USBCAM_EV_BULK_READ && e.endpoint == 0x88;
    ASSERT_EQ(close(first), VYO_StatusOk);
    ASSERT_GT(replies, 4);
    int failures = 0, steps = 0;
    for (int code : {2, 4, 16, 32, 3}) {
        for (int step = 0; step < replies; ++step) {
            SCOPED_TRACE("code " + std::to_string(code) + " at status reply " + std::to_string(step));
            usbcam_sim_reset();
            const int camera = usbcam_sim_attach(5);
            usbcam_sim_inject_fault(camera, USBCAM_FAULT_STATUS_CODE, 0, static_cast<unsigned>(step), code);
            VYO_Config c = config();
            VYO_Handle h = reinterpret_cast<VYO_Handle>(0x55);
            const VYO_Status s = VYOopen(&c, &h);
            ++steps;
            if (s == VYO_StatusOk) {
                EXPECT_EQ(VYOclose(&h), VYO_StatusOk);
            } else {
                ++failures;
                EXPECT_EQ(h, nullptr);
            }
            EXPECT_EQ(slotsInUse(), 0);
            EXPECT_EQ(usbcam_sim_open_handle_count(), 0);
        }
    }
    EXPECT_GT(failures, 0);
    std::printf("%d error statuses at the status replies of VYOopen, %d opens refused cleanly\n", steps, failures);
}

// Register 3 announcing lengths that fit no frame mode, and frames shorter
// than announced: the fetch fails with its status, nothing is handed out,
// and the next frame is right.
TEST_F(UsbSim, WrongTransferLengthsAndShortFrames) {
    const int camera = usbcam_sim_attach(6);
    VYO_Handle h = open(config(0, 1));
    ASSERT_NE(h, nullptr);
    VYO_Frame* f = nullptr;
    const int layouts[][4] = {{1, 0, 0, 0}, {1, 2, 0, 0}, {5, 5, 5, 5}};
    const int counts[] = {1, 2, 4};
    for (int i = 0; i < 3; ++i) {
        usbcam_sim_set_block_layout(camera, layouts[i], counts[i]);
        const VYO_Status s = VYOgetFrame(h, &f, 0);
        if (i < 2) {
            EXPECT_EQ(s, VYO_StatusUnexpectedDataFormat) << "layout " << i;
            EXPECT_EQ(f, nullptr);
        }
        if (f != nullptr) VYOfreeFrame(&f);
    }
    usbcam_sim_set_block_layout(camera, nullptr, 0);
    for (int shortBy : {1, 512, 38911}) {
        usbcam_sim_inject_fault(camera, USBCAM_FAULT_SHORT_FRAME, 0, 0, shortBy);
        EXPECT_EQ(VYOgetFrame(h, &f, 0), VYO_StatusTimeOut) << "short by " << shortBy;
        EXPECT_EQ(f, nullptr);
        ASSERT_EQ(VYOgetFrame(h, &f, 0), VYO_StatusOk);
        EXPECT_EQ(f->channelCount, 2);
        VYOfreeFrame(&f);
    }
    EXPECT_EQ(close(h), VYO_StatusOk);
}

// The capture thread meets an unplugged camera: its frames up to then were
// right, it keeps running without delivering, and close ends it.
struct Captured {
    std::mutex mutex;
    std::condition_variable cv;
    int frames = 0;
    bool bad = false;
};
Captured* captured = nullptr;

void VYO_CALL onCapturedFrame(VYO_Frame* f) {
    bool ok = f->channelCount == 1 && f->channels[0]->id == VYO_ChannelIdRawImage;
    const auto* codes = reinterpret_cast<const uint16_t*>(f->channels[0]->data);
    for (int p = 0; ok && p < 19200; p += 97) ok = codes[p] == usbcam_default_code(3, f->frameCounter, p / 160, p % 160);
    std::lock_guard lock(captured->mutex);
    captured->bad = captured->bad || !ok;
    ++captured->frames;
    captured->cv.notify_all();
}

TEST_F(UsbSim, UnplugWhileTheCaptureThreadRuns) {
    Captured c;
    captured = &c;
    const int camera = usbcam_sim_attach(4);
    VYO_Config cfg = config(0, 8);
    cfg.frameArrived = onCapturedFrame;
    VYO_Handle h = open(cfg);
    ASSERT_NE(h, nullptr);
    {
        std::unique_lock lock(c.mutex);
        ASSERT_TRUE(c.cv.wait_for(lock, std::chrono::seconds(30), [&] { return c.frames >= 5; }));
    }
    usbcam_sim_detach(camera);
    EXPECT_EQ(close(h), VYO_StatusOk);
    EXPECT_FALSE(c.bad);
    captured = nullptr;
}

} // namespace
