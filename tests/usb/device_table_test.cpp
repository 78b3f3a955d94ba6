// Finding, claiming and releasing cameras in the ten-slot device table.
#include <gtest/gtest.h>

#include "usb/capture.h"
#include "usb/command_protocol.h"
#include "usb/camera_selection.h"
#include "usbframes/default_directions.h"
#include "usb/device_table.h"
#include "usb/usb_results.h"
#include "usb/usb_settings.h"
#include "usb_sim_fixture.h"

using namespace vyo::usb;
using vyo::test::usb::simEvents;
using vyo::test::usb::slotsInUse;

namespace {

// The tests follow cameras through the process-wide slot table: finding a match by identifiers,
// claiming it, resetting and flushing its endpoints, and giving it back. They look at both sides,
// the slot numbers and results from the library and the claims, open handles and event order in
// the simulator. A failed or refused connect must leave nothing claimed. This assertion comes
// first because the attached cameras are found only if both sides use the same identifiers.
static_assert(VYO_USB_VENDOR_ID == USBCAM_DEFAULT_VENDOR_ID && VYO_USB_PRODUCT_ID == USBCAM_DEFAULT_PRODUCT_ID,
              "the simulated camera carries the library's identifiers");

// The slot table outlives a test, so slots still open are released here, before the simulator is
// taken down; otherwise the next test would not start at slot 0.
class DeviceTable : public vyo::test::usb::SimTest {
protected:
    void TearDown() override {
        for (uint32_t i = 0; i < deviceSlotCount; ++i)
            if (slotOpen(i)) releaseSlot(i);
        SimTest::TearDown();
    }
};

TEST_F(DeviceTable, ConnectClaimsResetsAndFlushesInOrder) {
    int cam = usbcam_sim_attach(5);
    uint32_t slot = 99;
    ASSERT_EQ(connectFirstDevice(slot), usbOk);
    EXPECT_EQ(slot, 0u);
    EXPECT_TRUE(usbcam_sim_is_claimed(cam));
    // The second number is the endpoint for resets, halts and reads, and the chosen setting for
    // the configuration event, which is why that one expects 1.
    std::vector<std::pair<int, int>> seen; // kind, endpoint or value
    for (const auto& e : simEvents()) seen.emplace_back(e.kind, e.endpoint);
    std::vector<std::pair<int, int>> expected{
        {USBCAM_EV_OPEN, 0},         {USBCAM_EV_SET_CONFIGURATION, 1}, {USBCAM_EV_CLAIM, 0},
        {USBCAM_EV_SET_ALTINTERFACE, 0}, {USBCAM_EV_RESETEP, 0x88},     {USBCAM_EV_RESETEP, 0x06},
        {USBCAM_EV_RESETEP, 0x82},   {USBCAM_EV_BULK_READ, 0x88},      {USBCAM_EV_BULK_READ, 0x82}};
    EXPECT_EQ(seen, expected);
    // The two reads at the end of a connect are the flush of the reply and data endpoints. With
    // nothing pending, one read on each is enough.
    for (const auto& e : simEvents())
        if (e.kind == USBCAM_EV_BULK_READ) {
            EXPECT_EQ(e.requested, 512);
            EXPECT_EQ(e.timeout, 5000);
        }

    usbcam_sim_clear_events();
    ASSERT_EQ(releaseSlot(slot), usbOk);
    seen.clear();
    for (const auto& e : simEvents()) seen.emplace_back(e.kind, e.endpoint);
    // Halts cleared in descriptor order, then the close.
    expected = {{USBCAM_EV_CLEAR_HALT, 0x06}, {USBCAM_EV_CLEAR_HALT, 0x88}, {USBCAM_EV_CLEAR_HALT, 0x82},
                {USBCAM_EV_CLOSE, 0}};
    EXPECT_EQ(seen, expected);
    EXPECT_FALSE(usbcam_sim_is_claimed(cam));
    // A second release of the same slot is refused, since the first one emptied it.
    EXPECT_EQ(releaseSlot(slot), usbBadSlot);
}

TEST_F(DeviceTable, FlushDiscardsWhatIsPending) {
    usbcam_sim_attach(5);
    uint32_t slot = 0;
    ASSERT_EQ(connectFirstDevice(slot), usbOk);
    // Leave a frame on the data endpoint, then flush it away.
    std::vector<uint8_t> buffer(16);
    // The data read asks for 16 bytes of a longer frame, so the rest stays pending on 0x82.
    ASSERT_EQ(readDataBlock(slot, buffer), usbOk);
    EXPECT_EQ(flushEndpoint(slot, 0x82, 5000), usbOk);
    usbcam_sim_clear_events();
    EXPECT_EQ(flushEndpoint(slot, 0x82, 5000), usbOk);
    EXPECT_EQ(simEvents().size(), 1u); // one read that finds nothing
    // For a slot without a device the flush answers usbFlushNoDevice, where the register calls
    // answer usbBadSlot.
    EXPECT_EQ(flushEndpoint(slot == 0 ? 1 : 0, 0x82, 5000), usbFlushNoDevice);
}

TEST_F(DeviceTable, OnlyMatchingIdentifiersAreOpened) {
    int foreign = usbcam_sim_attach(1);
    usbcam_sim_set_ids(foreign, 0x1234, 0x0410);
    int other = usbcam_sim_attach(2);
    // This camera keeps the library's vendor and differs in the product alone, so matching the
    // vendor is not enough.
    usbcam_sim_set_ids(other, VYO_USB_VENDOR_ID, 0x0999);
    uint32_t slot = 0;
    EXPECT_EQ(connectFirstDevice(slot), usbNoDevice);
    int cam = usbcam_sim_attach(3);
    ASSERT_EQ(connectFirstDevice(slot), usbOk);
    EXPECT_TRUE(usbcam_sim_is_claimed(cam));
    EXPECT_FALSE(usbcam_sim_is_claimed(foreign));
    EXPECT_FALSE(usbcam_sim_is_claimed(other));
}

TEST_F(DeviceTable, SuccessiveOpensTakeSuccessiveCameras) {
    int a = usbcam_sim_attach(1);
    int b = usbcam_sim_attach(2);
    uint32_t s1 = 0, s2 = 0, s3 = 0;
    ASSERT_EQ(connectFirstDevice(s1), usbOk);
    ASSERT_EQ(connectFirstDevice(s2), usbOk);
    EXPECT_NE(s1, s2);
    EXPECT_TRUE(usbcam_sim_is_claimed(a));
    EXPECT_TRUE(usbcam_sim_is_claimed(b));
    EXPECT_EQ(connectFirstDevice(s3), usbNoDevice);
    // A released camera is the next one taken.
    ASSERT_EQ(releaseSlot(s1), usbOk);
    ASSERT_EQ(connectFirstDevice(s3), usbOk);
    // The freed slot is used again although the later one is still open.
    EXPECT_EQ(s3, s1);
}

TEST_F(DeviceTable, TenSlotsAndTheEleventhCameraIsGivenBack) {
    std::vector<int> cams;
    for (uint32_t i = 0; i < 11; ++i) cams.push_back(usbcam_sim_attach(100 + i));
    for (uint32_t i = 0; i < 10; ++i) {
        uint32_t slot = 99;
        // The skip count stays 0 throughout: cameras already claimed are passed over, so each call
        // reaches the next one and fills the next slot.
        ASSERT_EQ(openUsbDevice(VYO_USB_VENDOR_ID, VYO_USB_PRODUCT_ID, 0, slot), usbOk);
        EXPECT_EQ(slot, i);
    }
    uint32_t slot = 99;
    // There is still a free camera but no slot for it. The slot output keeps its 99, and the
    // camera must not stay open without an owner.
    EXPECT_EQ(openUsbDevice(VYO_USB_VENDOR_ID, VYO_USB_PRODUCT_ID, 0, slot), usbNoFreeSlot);
    EXPECT_EQ(slot, 99u);
    EXPECT_FALSE(usbcam_sim_is_claimed(cams[10]));
    EXPECT_EQ(usbcam_sim_open_handle_count(), 10);
}

TEST_F(DeviceTable, SkipCountPassesOverMatches) {
    usbcam_sim_attach(1);
    int second = usbcam_sim_attach(2);
    uint32_t slot = 0;
    // The third argument is the number of matching cameras to pass over, so 1 takes the second.
    ASSERT_EQ(openUsbDevice(VYO_USB_VENDOR_ID, VYO_USB_PRODUCT_ID, 1, slot), usbOk);
    EXPECT_TRUE(usbcam_sim_is_claimed(second));
}

// Finding a serial number means opening cameras and reading register 1 of each candidate. Those
// that do not match must be released again, which leaves one slot in use.
TEST_F(DeviceTable, SerialSearchKeepsOnlyTheMatch) {
    int a = usbcam_sim_attach(11);
    int b = usbcam_sim_attach(22);
    int c = usbcam_sim_attach(33);
    usbcam_sim_set_model(c, 0xABC); // the model bits are not part of the serial number
    uint32_t slot = 99;
    ASSERT_EQ(connectBySerialNumber(33, slot), usbOk);
    EXPECT_TRUE(usbcam_sim_is_claimed(c));
    EXPECT_FALSE(usbcam_sim_is_claimed(a));
    EXPECT_FALSE(usbcam_sim_is_claimed(b));
    EXPECT_EQ(slotsInUse(), 1);
    uint32_t identity = 0;
    ASSERT_EQ(readRegister(slot, 1, identity), usbOk);
    // The mask keeps the low 20 bits: 0xABC00021 becomes 0x21, which is 33.
    EXPECT_EQ(identity & 0xFFFFF, 33u);
}

TEST_F(DeviceTable, SerialSearchWithoutMatchLeavesNothingClaimed) {
    int a = usbcam_sim_attach(11);
    int b = usbcam_sim_attach(22);
    uint32_t slot = 99;
    EXPECT_EQ(connectBySerialNumber(44, slot), usbNoDevice);
    // Without a match the output becomes -2 as an unsigned number, far outside the table, so it
    // cannot be taken for an open slot.
    EXPECT_EQ(slot, static_cast<uint32_t>(-2));
    EXPECT_FALSE(usbcam_sim_is_claimed(a));
    EXPECT_FALSE(usbcam_sim_is_claimed(b));
    EXPECT_EQ(slotsInUse(), 0);
    EXPECT_EQ(connectDevice(44, slot), usbNoDevice);
    // A search that found nothing must not block the next one: camera 22 was opened and released
    // before and can be taken now.
    EXPECT_EQ(connectBySerialNumber(22, slot), usbOk);
}

TEST_F(DeviceTable, SerialSearchThatCannotReadRegister1ReleasesEverything) {
    int a = usbcam_sim_attach(11);
    int b = usbcam_sim_attach(22);
    // Connecting only reads from the bulk endpoints, so the first write on 0x06 is the request for
    // register 1. Camera 11 has been looked at by then and has to be released as well.
    usbcam_sim_inject_fault(b, USBCAM_FAULT_FAIL_TRANSFER, 0x06, 0, 0);
    uint32_t slot = 0;
    EXPECT_EQ(connectBySerialNumber(22, slot), usbSerialReadFailed);
    EXPECT_FALSE(usbcam_sim_is_claimed(a));
    EXPECT_FALSE(usbcam_sim_is_claimed(b));
    EXPECT_EQ(slotsInUse(), 0);
}

// The USB library frees a handle even when its close fails, so the slot must
// not keep it for another try.
TEST_F(DeviceTable, FailedCloseIsReportedAndTheSlotIsFreed) {
    int cam = usbcam_sim_attach(1);
    uint32_t slot = 0;
    ASSERT_EQ(connectFirstDevice(slot), usbOk);
    usbcam_sim_inject_fault(cam, USBCAM_FAULT_CLOSE_FAILS, 0, 0, 0);
    EXPECT_EQ(releaseSlot(slot), usbReleaseFailed);
    EXPECT_FALSE(slotOpen(slot));
    EXPECT_EQ(usbcam_sim_open_handle_count(), 0);
    EXPECT_EQ(releaseSlot(slot), usbBadSlot);
    // Connecting again works at once, which shows that neither the slot nor the camera is still
    // held after the failed close.
    ASSERT_EQ(connectFirstDevice(slot), usbOk);
}

} // namespace
