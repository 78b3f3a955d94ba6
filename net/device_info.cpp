#include "device_info.h"

#include <cstring>

#include "common/frame.h"
#include "net_settings.h"
#include "registers.h"

namespace vyo::net {

namespace {

struct ProductRow {
    uint16_t deviceType;
    const char* text;
};

constexpr uint16_t productKeys[] = {VYO_NET_DEVICE_TYPES};
constexpr const char* productTexts[] = {VYO_NET_PRODUCT_ORDER_NUMBERS};
static_assert(sizeof productKeys / sizeof productKeys[0] == sizeof productTexts / sizeof productTexts[0],
              "one order number per device type");
constexpr std::size_t productTextMax = 19;

// A 4-byte address block: high register's two bytes first, then the low one's.
VYO_Status readAddress(NetInstance& i, uint16_t lowRegister, uint16_t highRegister, uint8_t*& block, uint32_t& length) {
    // block refers to the record's own field, so the memory belongs to the record before the first
    // read can fail. Registers holding high 0x1122 and low 0x3344 give the bytes 11 22 33 44.
    block = allocInfoBytes(4);
    if (block == nullptr) return VYO_StatusOutOfMemory;
    length = 4;
    uint32_t low = 0, high = 0;
    if (readRegister(i, lowRegister, low) != VYO_StatusOk || readRegister(i, highRegister, high) != VYO_StatusOk)
        return VYO_StatusCommunicationError;
    block[0] = static_cast<uint8_t>(high >> 8);
    block[1] = static_cast<uint8_t>(high);
    block[2] = static_cast<uint8_t>(low >> 8);
    block[3] = static_cast<uint8_t>(low);
    return VYO_StatusOk;
}

VYO_Status readPort(NetInstance& i, uint16_t address, uint16_t& port) {
    uint32_t v = 0;
    if (readRegister(i, address, v) != VYO_StatusOk) return VYO_StatusCommunicationError;
    port = static_cast<uint16_t>(v);
    return VYO_StatusOk;
}

VYO_Status fill(NetInstance& i, VYO_DeviceInfo& d) {
    uint32_t v = 0;
    if (readRegister(i, regs::deviceType, v) != VYO_StatusOk) return VYO_StatusCommunicationError;
    d.deviceType = v;
    // A device type without a text is no error: the field just stays as allocDeviceInfo left it.
    if (const char* text = productOrderNumber(static_cast<uint16_t>(v)); text != nullptr) {
        d.productOrderNumber = allocInfoText(text, productTextMax);
        if (d.productOrderNumber == nullptr) return VYO_StatusOutOfMemory;
    }
    uint32_t low = 0, high = 0;
    if (readRegister(i, regs::serialLow, low) != VYO_StatusOk || readRegister(i, regs::serialHigh, high) != VYO_StatusOk)
        return VYO_StatusCommunicationError;
    // Low 0x5678 and high 0x1234 give 0x12345678.
    d.serialNumber = (low & 0xFFFF) | ((high & 0xFFFF) << 16);
    if (readRegister(i, regs::firmwareVersion, v) != VYO_StatusOk) return VYO_StatusCommunicationError;
    // The word splits into 5, 5 and 6 bits: 0x0A65 gives major 1, minor 9 and 37 for the rest.
    d.firmwareVersionMajor = (v >> 11) & 0x1F;
    d.firmwareVersionMinor = (v >> 6) & 0x1F;
    // Six bits here, five in a frame header (frame_decoder.cpp): the two
    // records read the same word differently, and each keeps its own.
    d.firmwareVersionNonFunc = v & 0x3F;
    // From here on each read runs only if the one before succeeded, so st keeps the first failure.
    VYO_Status st = readAddress(i, 0x0246, 0x0247, d.netAddress2, d.netAddress2Len);
    if (st == VYO_StatusOk) st = readAddress(i, 0x024C, 0x024D, d.netAddress3, d.netAddress3Len);
    if (st == VYO_StatusOk) st = readPort(i, 0x024E, d.netPort3);
    if (st == VYO_StatusOk) st = readAddress(i, 0x0244, 0x0245, d.netAddress1, d.netAddress1Len);
    if (st == VYO_StatusOk) st = readPort(i, 0x024B, d.netPort1);
    if (st == VYO_StatusOk) st = readPort(i, 0x024A, d.netPort2);
    return st;
}

} // namespace

const char* productOrderNumber(uint16_t deviceType) {
    // A row with an empty text counts as having none, so callers get either nullptr or at least
    // one character.
    for (std::size_t k = 0; k < 8; ++k)
        if (productKeys[k] == deviceType) return productTexts[k][0] != '\0' ? productTexts[k] : nullptr;
    return nullptr;
}

VYO_Status getDeviceInfo(NetInstance& instance, VYO_DeviceInfo** deviceInfo) {
    // On every early return info still owns the record and *deviceInfo is left untouched.
    DeviceInfoPtr info(allocDeviceInfo());
    if (!info) return VYO_StatusOutOfMemory;
    VYO_Status st = fill(instance, *info);
    if (st != VYO_StatusOk) return st;
    *deviceInfo = info.release();
    return VYO_StatusOk;
}

} // namespace vyo::net
