// Results of the USB layer (device table, command protocol, transfers):
// usbOk or a small negative number that toStatus maps to a VYO_Status. They
// are not VYO_Status values; the numbers appear in reports.
#pragma once

#include "vyo/vyo.h"

namespace vyo::usb {

enum UsbResult : int {
    usbOk = 0,
    usbNoDevice = -1,         // no camera could be opened
    usbFlushNoDevice = -2,    // flush on a slot without an open device
    usbTransferFailed = -3,   // a bulk transfer failed, the slot was released meanwhile, or the close failed
    usbBadAddress = -4,       // register address above 255
    usbNoFreeSlot = -5,       // all ten slots are in use
    usbSerialReadFailed = -6, // the serial-number search could not read register 1
    usbReleaseFailed = -8,    // closing the device of a slot failed
    usbShortData = -9,        // a data read ended with fewer bytes than asked for
    usbRefused = -12,         // the camera refused a data read, flash command or file transfer
    // The camera's result code of a refused register command (its own
    // numbers 2, 16, 32 and 4; only 16 says "not now", the others refuse
    // the request as given).
    usbRegisterRefusedCode2 = -14,
    usbRegisterNotAllowedNow = -16,
    usbRegisterRefusedCode32 = -17,
    usbRegisterRefusedCode4 = -19,
    usbBadSlot = -20,         // slot index above 9, or the slot holds no open device
    usbOutOfMemory = -99,
};

// How much of a failure an operation passes on to the application.
enum class FailureDetail {
    // The camera's refusal of a register command says what it refused:
    // the request as given (usbBadAddress, a refusal code) is an invalid
    // parameter, "not now" an illegal operation; anything else (the slot
    // gone, a failed transfer) an unreachable device.
    registerRefusal,
    // Every failure is an unreachable device (register reads, commands the
    // camera answers only with success or not).
    anyFailureUnreachable,
};

inline VYO_Status toStatus(UsbResult result, FailureDetail detail) {
    if (result == usbOk) return VYO_StatusOk;
    if (detail == FailureDetail::anyFailureUnreachable) return VYO_StatusDeviceUnreachable;
    if (result <= usbBadSlot) return VYO_StatusDeviceUnreachable;
    // The refusal codes, and the -18 between them that no camera code gives.
    if (result >= usbRegisterRefusedCode4 && result <= usbRegisterRefusedCode32) return VYO_StatusInvalidParameter;
    switch (result) {
    case usbRegisterNotAllowedNow: return VYO_StatusIllegalOperation;
    case usbRegisterRefusedCode2:
    case usbBadAddress: return VYO_StatusInvalidParameter;
    default: return VYO_StatusDeviceUnreachable;
    }
}

} // namespace vyo::usb
