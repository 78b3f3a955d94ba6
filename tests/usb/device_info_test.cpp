// Device information from registers 1, 2 and 56, and synchronous discovery.
#include <gtest/gtest.h>

#include <string>

#include "usb/device_info.h"
#include "usb/usb_settings.h"
#include "usb_sim_fixture.h"

using namespace vyo::usb;
using vyo::test::usb::registerReads;

namespace {

// These tests check how identity registers become a device information record, and how discovery
// hands such records to a callback. The first group writes register values into a simulated
// camera, asks for the information through an open handle and compares the decoded fields with the
// product table from the settings. The discovery group attaches several cameras, runs the search
// to its end on the calling thread, and then checks the collected serial numbers and that no
// camera stays claimed by the search.
constexpr uint16_t settingTypes[] = {VYO_USB_DEVICE_TYPES};
constexpr const char* settingBases[] = {VYO_USB_ORDER_NUMBER_BASES};
constexpr const char* settingSuffixes[] = {VYO_USB_ORDER_NUMBER_SUFFIXES};

class DeviceInfo : public vyo::test::usb::SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        cam = usbcam_sim_attach(1);
        h = open();
        ASSERT_NE(h, nullptr);
    }
    // Fetches the information and hands the raw pointer straight to DeviceInfoPtr, so the tests
    // make no call to free it. A failed call shows up as an empty pointer, hence the checks before
    // use.
    vyo::DeviceInfoPtr info() {
        VYO_DeviceInfo* raw = nullptr;
        EXPECT_EQ(VYOgetDeviceInfo(h, &raw), VYO_StatusOk);
        return vyo::DeviceInfoPtr(raw);
    }
    int cam = -1;
    VYO_Handle h = nullptr;
};

TEST_F(DeviceInfo, KeyAndSerialFromTheIdentityWord) {
    // The low 20 bits hold the serial number and the 12 bits above them the model key: 0x0031E240
    // splits into key 3 and 0x1E240, which is 123456.
    usbcam_sim_set_register(cam, 1, 0x0031E240);
    auto i = info();
    ASSERT_TRUE(i);
    EXPECT_EQ(i->serialNumber, 123456u);
    // Keys start at 1 and the arrays at 0, so key 3 is found at index 2.
    EXPECT_EQ(i->deviceType, settingTypes[2]);
    ASSERT_NE(i->productOrderNumber, nullptr);
    EXPECT_EQ(std::string(i->productOrderNumber), std::string(settingBases[2]) + settingSuffixes[2]);
    EXPECT_EQ(std::string(i->productOrderNumber).size(), 10u);
    EXPECT_EQ(i->netAddress1, nullptr);
    EXPECT_EQ(i->netPort1, 0);
}

TEST_F(DeviceInfo, EveryRowOfTheProductTable) {
    for (uint32_t key = 1; key <= 5; ++key) {
        const ProductRow* row = findProduct(key);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->deviceType, settingTypes[key - 1]);
        EXPECT_EQ(std::string(row->orderNumberBase).size(), 8u);
        EXPECT_EQ(std::string(row->orderNumberSuffix).size(), 2u);
    }
}

TEST_F(DeviceInfo, UnknownModelCodesHaveNoTypeAndNoOrderNumber) {
    // One key just below the table, one just above it, and 4095, the largest that fits in 12 bits.
    // The serial number is still decoded for them.
    for (uint32_t key : {0u, 6u, 4095u}) {
        usbcam_sim_set_register(cam, 1, (key << 20) | 77);
        auto i = info();
        ASSERT_TRUE(i);
        EXPECT_EQ(i->deviceType, 0u) << key;
        EXPECT_EQ(i->productOrderNumber, nullptr) << key;
        EXPECT_EQ(i->serialNumber, 77u);
    }
}

TEST_F(DeviceInfo, FirmwareVersionByGeneration) {
    // Major starts at bit 11, minor takes the five bits from bit 6, and the last number the low
    // six bits: 5, 17 and 42 pack into 0x2C6A.
    usbcam_sim_set_register(cam, 56, (5u << 11) | (17u << 6) | 42u);
    usbcam_sim_set_register(cam, 2, 0x16072014);
    auto i = info();
    EXPECT_EQ(i->firmwareVersionMajor, 5u);
    EXPECT_EQ(i->firmwareVersionMinor, 17u);
    EXPECT_EQ(i->firmwareVersionNonFunc, 42u);

    // With this value in register 2 the version is a fixed 1.0.0, whatever register 56 still holds
    // from above.
    usbcam_sim_set_register(cam, 2, 0x15072014);
    usbcam_sim_clear_events();
    i = info();
    EXPECT_EQ(i->firmwareVersionMajor, 1u);
    EXPECT_EQ(i->firmwareVersionMinor, 0u);
    EXPECT_EQ(i->firmwareVersionNonFunc, 0u);
    EXPECT_EQ(registerReads(), (std::vector<int>{1, 2})); // register 56 not read
}

TEST_F(DeviceInfo, FailuresHandOutNothing) {
    // Starting from a non-null pointer shows that the failing call itself clears the output.
    VYO_DeviceInfo* raw = reinterpret_cast<VYO_DeviceInfo*>(1);
    EXPECT_EQ(VYOgetDeviceInfo(nullptr, &raw), VYO_StatusInvalidParameter);
    EXPECT_EQ(raw, nullptr);
    EXPECT_EQ(VYOgetDeviceInfo(h, nullptr), VYO_StatusInvalidParameter);
    // Each register read takes two replies on 0x88, so skipping 0, 2 or 4 of them breaks the first
    // reply of the first, second or third register.
    for (unsigned skip : {0u, 2u, 4u}) { // register 1, 2 or 56
        usbcam_sim_inject_fault(cam, USBCAM_FAULT_FAIL_TRANSFER, 0x88, skip, 0);
        raw = reinterpret_cast<VYO_DeviceInfo*>(1);
        EXPECT_EQ(VYOgetDeviceInfo(h, &raw), VYO_StatusCommunicationError) << skip;
        EXPECT_EQ(raw, nullptr);
    }
}

std::vector<uint32_t> found;
// Copies the serial number out during the call and keeps no pointer to the record.
void VYO_CALL collect(VYO_DeviceInfo* info) { found.push_back(info->serialNumber); }

class Discovery : public vyo::test::usb::SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        found.clear();
    }
};

TEST_F(Discovery, NoCameraNoCallback) {
    EXPECT_EQ(VYOstartDiscovery(nullptr, collect), VYO_StatusOk);
    EXPECT_TRUE(found.empty());
    EXPECT_EQ(VYOstartDiscovery(nullptr, nullptr), VYO_StatusInvalidParameter);
}

TEST_F(Discovery, ReportsEveryCameraNotHeldAndGivesThemBack) {
    int a = usbcam_sim_attach(10);
    int b = usbcam_sim_attach(20);
    int c = usbcam_sim_attach(30);
    VYO_Handle held = open(20);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(VYOstartDiscovery(nullptr, collect), VYO_StatusOk);
    EXPECT_EQ(found, (std::vector<uint32_t>{10, 30}));
    EXPECT_FALSE(usbcam_sim_is_claimed(a));
    EXPECT_FALSE(usbcam_sim_is_claimed(c));
    EXPECT_TRUE(usbcam_sim_is_claimed(b));
    // The remaining slot belongs to the handle opened before the search, and the read below shows
    // that this handle still works.
    EXPECT_EQ(vyo::test::usb::slotsInUse(), 1);
    uint32_t v = 0;
    EXPECT_EQ(VYOreadRegister(held, 1, &v, nullptr), VYO_StatusOk);
}

// On 0x88, one flush read and two replies for each of two registers make five transfers to skip;
// the sixth is the first reply for register 1. The search carries on to the third camera and still
// returns Ok.
TEST_F(Discovery, ACameraWhoseInformationFailsIsSkipped) {
    usbcam_sim_attach(10);
    int bad = usbcam_sim_attach(20);
    usbcam_sim_attach(30);
    // Opening the camera reads 15 and 56 (after one flush read); then register 1 fails.
    usbcam_sim_inject_fault(bad, USBCAM_FAULT_FAIL_TRANSFER, 0x88, 5, 0);
    EXPECT_EQ(VYOstartDiscovery(nullptr, collect), VYO_StatusOk);
    EXPECT_EQ(found, (std::vector<uint32_t>{10, 30}));
}

// A failed close is reported, and the handles after it are closed all the
// same: the application never had them.
TEST_F(Discovery, AFailedCloseIsReportedAndEveryCameraGivenBack) {
    usbcam_sim_attach(10);
    int second = usbcam_sim_attach(20);
    int third = usbcam_sim_attach(30);
    // The third and fourth opens probe it (and close it again) first.
    usbcam_sim_inject_fault(second, USBCAM_FAULT_CLOSE_FAILS, 0, 2, 0);
    // The second camera's first two closes belong to the probes, so its third, the search's own,
    // is the one that fails. The third camera shows that closing goes on after that error.
    EXPECT_EQ(VYOstartDiscovery(nullptr, collect), VYO_StatusRuntimeError);
    EXPECT_EQ(found.size(), 3u);
    EXPECT_FALSE(usbcam_sim_is_claimed(second));
    EXPECT_FALSE(usbcam_sim_is_claimed(third));
}

} // namespace
