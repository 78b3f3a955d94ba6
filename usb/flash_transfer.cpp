/*
 * Reverses each whole 32-bit word of a firmware image in a private copy and passes that copy to
 * transferFile, once the slot is known to be open.
 */
#include "flash_transfer.h"

#include <new>

#include "command_protocol.h"
#include "device_table.h"
#include "usb_results.h"

namespace vyo::usb {

std::vector<uint8_t> wordReversedImage(std::span<const uint8_t> image) {
    std::vector<uint8_t> out(image.begin(), image.end());
    // Six bytes 1 2 3 4 5 6 become 4 3 2 1 5 6.
    for (std::size_t i = 0; i + 4 <= out.size(); i += 4) {
        std::swap(out[i], out[i + 3]);
        std::swap(out[i + 1], out[i + 2]);
    }
    return out;
}

int transferFirmware(uint32_t slotIndex, std::span<const uint8_t> image) {
    if (!slotOpen(slotIndex)) return usbBadSlot;
    std::vector<uint8_t> wire;
    try {
        wire = wordReversedImage(image);
    } catch (const std::bad_alloc&) {
        return usbOutOfMemory;
    }
    return transferFile(slotIndex, transferTypeFirmware, wire, true);
}

} // namespace vyo::usb
