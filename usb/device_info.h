// What a handle's camera is: device type, order number, serial number and
// firmware version, from registers 1, 2 and 56.
#pragma once

#include <cstdint>

#include "common/frame.h"
#include "usb_instance.h"
#include "vyo/vyo.h"

namespace vyo::usb {

struct ProductRow {
    uint32_t key; // model code, bits 31-20 of register 1
    uint16_t deviceType;
    const char* orderNumberBase;   // ddd-dddd
    const char* orderNumberSuffix; // -d
};

// Null when no row has the key.
const ProductRow* findProduct(uint32_t modelCode);

VYO_Status readDeviceInfo(UsbInstance& instance, DeviceInfoPtr& info);

} // namespace vyo::usb
