// Results of the USB layer: 0 or a small negative number that the exported
// functions map to a VYO_Status. They are not VYO_Status values.
#pragma once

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
    usbCode2 = -14,           // camera result codes of register commands
    usbCode16 = -16,
    usbCode32 = -17,
    usbCode4 = -19,
    usbBadSlot = -20,         // slot index above 9, or the slot holds no open device
    usbOutOfMemory = -99,
};

} // namespace vyo::usb
