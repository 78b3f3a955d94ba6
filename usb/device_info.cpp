/*
 * Builds the description of an open camera from its registers and a fixed product table. The
 * identity register gives the serial number and the model code that picks the table row, and the
 * firmware date decides whether a version register can be read. The record is filled in a local
 * owner and handed over as the last step, so the caller's info is unchanged on failure.
 */
#include "device_info.h"

#include <cstring>
#include <iterator>
#include <string>

#include "command_protocol.h"
#include "registers.h"
#include "usb_results.h"
#include "usb_settings.h"

namespace vyo::usb {

namespace {

constexpr uint16_t deviceTypes[] = {VYO_USB_DEVICE_TYPES};
constexpr const char* orderBases[] = {VYO_USB_ORDER_NUMBER_BASES};
constexpr const char* orderSuffixes[] = {VYO_USB_ORDER_NUMBER_SUFFIXES};
// The rows below pair the three lists by position; a longer list would otherwise compile with its
// extra entries ignored.
static_assert(std::size(deviceTypes) == 5 && std::size(orderBases) == 5 && std::size(orderSuffixes) == 5,
              "five product-table rows");

const ProductRow productTable[] = {
    {1, deviceTypes[0], orderBases[0], orderSuffixes[0]}, {2, deviceTypes[1], orderBases[1], orderSuffixes[1]},
    {3, deviceTypes[2], orderBases[2], orderSuffixes[2]}, {4, deviceTypes[3], orderBases[3], orderSuffixes[3]},
    {5, deviceTypes[4], orderBases[4], orderSuffixes[4]},
};

} // namespace

const ProductRow* findProduct(uint32_t modelCode) {
    for (const ProductRow& row : productTable)
        if (row.key == modelCode) return &row;
    return nullptr;
}

VYO_Status readDeviceInfo(UsbInstance& instance, DeviceInfoPtr& info) {
    DeviceInfoPtr record(allocDeviceInfo());
    if (!record) return VYO_StatusOutOfMemory;
    uint32_t identity = 0;
    uint32_t date = 0;
    if (readRegister(instance.slotIndex, regIdentity, identity) != usbOk ||
        readRegister(instance.slotIndex, regFirmwareDate, date) != usbOk)
        return VYO_StatusCommunicationError;
    record->serialNumber = identity & 0xFFFFFu;
    // The top 12 bits are the model code: 0x00312345 gives key 3 and serial number 0x12345. An
    // unknown model is no error; type and order number are then left as allocated.
    if (const ProductRow* row = findProduct(identity >> 20)) {
        record->deviceType = row->deviceType;
        std::string orderNumber = std::string(row->orderNumberBase) + row->orderNumberSuffix;
        record->productOrderNumber = allocInfoText(orderNumber.c_str(), orderNumber.size());
        if (record->productOrderNumber == nullptr) return VYO_StatusOutOfMemory;
    }
    FirmwareVersion v; // 1.0.0 on older firmware, which has no version register
    // The date must be rearranged before the test.
    if (isNewFirmware(rearrangeFirmwareDate(date))) {
        uint32_t word = 0;
        if (readRegister(instance.slotIndex, regFirmwareVersion, word) != usbOk) return VYO_StatusCommunicationError;
        v = firmwareVersionFromWord(word);
    }
    record->firmwareVersionMajor = v.versionMajor;
    record->firmwareVersionMinor = v.versionMinor;
    record->firmwareVersionNonFunc = v.versionNonFunc;
    info = std::move(record);
    return VYO_StatusOk;
}

} // namespace vyo::usb
