// Implementation settings of the USB library. Each can be overridden at
// configure time (-DVYO_USB_... on the compiler line); nothing else in the
// code hard-codes these values.
#pragma once

#include <cstdint>

// USB identifiers of the Q410 camera.
#ifndef VYO_USB_VENDOR_ID
#define VYO_USB_VENDOR_ID 0x1FC9
#endif
#ifndef VYO_USB_PRODUCT_ID
#define VYO_USB_PRODUCT_ID 0x0410
#endif

// Device-type code of each of the five product-table rows (model codes 1 to 5).
#ifndef VYO_USB_DEVICE_TYPES
#define VYO_USB_DEVICE_TYPES 0x0410, 0x0410, 0x0411, 0x0411, 0x0410
#endif
