// Firmware into the camera's flash: one file transfer of type 0xA0 with the
// bytes of every 32-bit word reversed, then the store command; the bodies of
// VYOflashUpdate and VYOfirmwareUpdate.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "usb_instance.h"
#include "vyo/vyo.h"

#include "usb_results.h"

namespace vyo::usb {

// The image as it travels: each whole 32-bit word reversed; a trailing
// partial word is sent in its own order.
std::vector<uint8_t> wordReversedImage(std::span<const uint8_t> image);

// usbOk, usbTransferFailed, usbRefused, usbBadSlot or usbOutOfMemory.
UsbResult transferFirmware(uint32_t slotIndex, std::span<const uint8_t> image);

// The camera takes any image as firmware: the request's target is not looked at.
VYO_Status flashUpdate(UsbInstance& instance, const VYO_FlashUpdateConfig& request, VYO_ProgressCallback progress);
// The whole file, then flashUpdate.
VYO_Status firmwareUpdate(UsbInstance& instance, const char* fileName, VYO_ProgressCallback progress);

} // namespace vyo::usb
