// Which camera VYOopen takes: the first free one, or the one with the
// configured serial number, each left reset and drained in its slot.
#pragma once

#include <cstdint>

namespace vyo::usb {

int connectFirstDevice(uint32_t& slotIndex);
// slotIndex is set to -2 (as unsigned) unless found. 0, -1 or -6.
int connectBySerialNumber(uint32_t serialNumber, uint32_t& slotIndex);
// connectFirstDevice for serial number 0, else connectBySerialNumber.
int connectDevice(uint32_t serialNumber, uint32_t& slotIndex);

} // namespace vyo::usb
