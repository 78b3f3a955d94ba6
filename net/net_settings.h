// Implementation settings of the Ethernet library. Each can be overridden at
// configure time, as definitions in the VYO_NET_SETTINGS list (cmake
// "-DVYO_NET_SETTINGS=VYO_NET_UNLOCK_VALUE=0x1234;..."); nothing else in the
// code hard-codes these values.
#pragma once

#include <cstdint>

// The device-type codes, in the order of the product table (eight by default;
// any number, with one order number each).
#ifndef VYO_NET_DEVICE_TYPES
#define VYO_NET_DEVICE_TYPES 0x00A1, 0x00A2, 0x00A3, 0x00A4, 0x00B1, 0x00B2, 0x00C1, 0x00C2
#endif

// Product order numbers, one per device type above (at most 19 characters).
#ifndef VYO_NET_PRODUCT_ORDER_NUMBERS
#define VYO_NET_PRODUCT_ORDER_NUMBERS \
    "V3N-100-A1", "V3N-100-A2", "V3N-110-A3", "V3N-110-A4", "V3N-200-B1", "V3N-200-B2", "V3N-300-C1", ""
#endif

// Value the camera expects in its unlock register before a configuration command.
#ifndef VYO_NET_UNLOCK_VALUE
#define VYO_NET_UNLOCK_VALUE 0x4877
#endif
