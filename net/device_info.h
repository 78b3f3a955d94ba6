// VYOgetDeviceInfo: identity and network settings from camera registers.
#pragma once

#include "net_instance.h"

namespace vyo::net {

// On an entered handle; deviceInfo is not null.
VYO_Status getDeviceInfo(NetInstance& instance, VYO_DeviceInfo** deviceInfo);

// The product order number of a device type; nullptr when the table has none.
const char* productOrderNumber(uint16_t deviceType);

} // namespace vyo::net
