// Which camera VYOopen takes: the first free one, or the one with the
// configured serial number, each left reset and drained in its slot.
#pragma once

#include <cstdint>

#include "usb_results.h"

namespace vyo::usb {

UsbResult connectFirstDevice(uint32_t& slotIndex);
// slotIndex is set to -2 (as unsigned) unless found. usbOk, usbNoDevice or
// usbSerialReadFailed.
UsbResult connectBySerialNumber(uint32_t serialNumber, uint32_t& slotIndex);
// connectFirstDevice for serial number 0, else connectBySerialNumber.
UsbResult connectDevice(uint32_t serialNumber, uint32_t& slotIndex);

} // namespace vyo::usb
