// Shared by the USB suites: a fresh simulated bus per test, handles closed
// at the end, and helpers over the simulator's call record.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "usb/device_table.h"
#include "sim/usbcam/usbcam_sim.h"
#include "vyo/vyo.h"

namespace vyo::test::usb {

inline std::vector<usbcam_event> simEvents() {
    std::vector<usbcam_event> all(static_cast<std::size_t>(usbcam_sim_event_count()));
    for (std::size_t i = 0; i < all.size(); ++i) usbcam_sim_get_event(static_cast<int>(i), &all[i]);
    return all;
}

// Bytes of every bulk write to the command endpoint, in order.
inline std::vector<std::vector<uint8_t>> commandWrites() {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& e : simEvents())
        if (e.kind == USBCAM_EV_BULK_WRITE && e.endpoint == 0x06 && e.result >= 0)
            out.emplace_back(e.data, e.data + e.dataLen);
    return out;
}

inline int bulkTransferCount() {
    int n = 0;
    for (const auto& e : simEvents()) n += (e.kind == USBCAM_EV_BULK_WRITE || e.kind == USBCAM_EV_BULK_READ) ? 1 : 0;
    return n;
}

// Register addresses of the register writes (code 0x30) seen, in order.
inline std::vector<std::pair<int, uint32_t>> registerWrites() {
    std::vector<std::pair<int, uint32_t>> out;
    for (const auto& w : commandWrites())
        if (w.size() == 12 && w[4] == 0x30)
            out.emplace_back(w[7], (uint32_t{w[8]} << 24) | (uint32_t{w[9]} << 16) | (uint32_t{w[10]} << 8) | w[11]);
    return out;
}

inline std::vector<int> registerReads() {
    std::vector<int> out;
    for (const auto& w : commandWrites())
        if (w.size() == 8 && w[4] == 0x20) out.push_back(w[7]);
    return out;
}

inline uint32_t simRegister(int camera, unsigned reg) {
    uint32_t v = 0;
    usbcam_sim_get_register(camera, reg, &v);
    return v;
}

inline int slotsInUse() {
    int n = 0;
    for (uint32_t i = 0; i < vyo::usb::deviceSlotCount; ++i) n += vyo::usb::slotOpen(i) ? 1 : 0;
    return n;
}

class SimTest : public ::testing::Test {
protected:
    void SetUp() override { usbcam_sim_reset(); }

    void TearDown() override {
        for (VYO_Handle& h : handles_)
            if (h != nullptr) VYOclose(&h);
        // Nothing may stay behind: no slot, no open USB handle.
        EXPECT_EQ(slotsInUse(), 0);
        EXPECT_EQ(usbcam_sim_open_handle_count(), 0);
        usbcam_sim_reset();
    }

    static VYO_Config config(uint32_t serial = 0, VYO_FrameMode mode = 0) {
        VYO_Config c{};
        VYOinitConfig(&c);
        c.serialNumber = serial;
        c.frameMode = mode;
        return c;
    }

    // Opens and remembers the handle for TearDown; fails the test if it cannot.
    VYO_Handle open(const VYO_Config& c) {
        VYO_Handle h = nullptr;
        VYO_Status s = VYOopen(&c, &h);
        EXPECT_EQ(s, VYO_StatusOk);
        if (h != nullptr) handles_.push_back(h);
        return h;
    }
    VYO_Handle open(uint32_t serial = 0) { return open(config(serial)); }

    // Closes a handle opened with open().
    VYO_Status close(VYO_Handle h) {
        VYO_Status s = VYOclose(&h);
        if (s == VYO_StatusOk)
            for (VYO_Handle& k : handles_)
                if (k == h) k = nullptr;
        return s;
    }

    std::vector<VYO_Handle> handles_;
};

} // namespace vyo::test::usb
