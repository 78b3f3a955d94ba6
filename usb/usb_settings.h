// Implementation settings of the USB library. Each can be overridden at
// configure time, as definitions in the VYO_USB_SETTINGS list (cmake
// "-DVYO_USB_SETTINGS=VYO_USB_VENDOR_ID=0x1234;..."); nothing else in the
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

// Device-type code of each of the five product-table rows (model codes 1 to 5:
// the camera's own, so always five values).
#ifndef VYO_USB_DEVICE_TYPES
#define VYO_USB_DEVICE_TYPES 0x0410, 0x0410, 0x0411, 0x0411, 0x0410
#endif

// Order number of each product-table row: an 8-character base (ddd-dddd)
// followed by a 2-character suffix (-d).
#ifndef VYO_USB_ORDER_NUMBER_BASES
#define VYO_USB_ORDER_NUMBER_BASES "410-1001", "410-1001", "410-1002", "410-1002", "410-1003"
#endif
#ifndef VYO_USB_ORDER_NUMBER_SUFFIXES
#define VYO_USB_ORDER_NUMBER_SUFFIXES "-1", "-2", "-1", "-2", "-1"
#endif

// The word the camera wants in register 21 before it takes a command in register 20.
#ifndef VYO_USB_UNLOCK_WORD
#define VYO_USB_UNLOCK_WORD 0x5AFEC0DEu
#endif

// Bulk transfer time-outs in milliseconds: every transfer, and the status
// reply of a flash command (the camera erases and writes before it answers).
#ifndef VYO_USB_BULK_TIMEOUT_MS
#define VYO_USB_BULK_TIMEOUT_MS 5000
#endif
#ifndef VYO_USB_FLASH_REPLY_TIMEOUT_MS
#define VYO_USB_FLASH_REPLY_TIMEOUT_MS 60000
#endif
// How long a read waits for replies still owed by a failed exchange, which
// are read off before the next command so that it cannot take them for its
// own.
#ifndef VYO_USB_DRAIN_TIMEOUT_MS
#define VYO_USB_DRAIN_TIMEOUT_MS 20
#endif
