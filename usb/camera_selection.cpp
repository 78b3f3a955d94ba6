/*
 * Opens a camera into a device slot, either the first that can be claimed or the one with a given
 * serial number, and empties its endpoints before use. The serial search keeps rejected cameras
 * open until it ends, so that each new open lands on another one. On success the caller holds one
 * open slot, on failure none.
 */
#include "camera_selection.h"

#include <array>
#include <mutex>

#include "camera_registers.h"
#include "command_protocol.h"
#include "device_table.h"
#include "usb_results.h"
#include "usb_settings.h"

namespace vyo::usb {

namespace {

// A camera may hold replies and data of an earlier session: start clean.
void resetAndFlush(uint32_t slotIndex) {
    {
        UsbDeviceSlot& slot = deviceSlot(slotIndex);
        // Held for the resets only: flushEndpoint locks commandMutex itself.
        std::lock_guard lock(slot.commandMutex);
        usb_resetep(slot.usbHandle, endpointReplyIn);
        usb_resetep(slot.usbHandle, endpointCommandOut);
        usb_resetep(slot.usbHandle, endpointDataIn);
    }
    flushEndpoint(slotIndex, endpointReplyIn, VYO_USB_BULK_TIMEOUT_MS);
    flushEndpoint(slotIndex, endpointDataIn, VYO_USB_BULK_TIMEOUT_MS);
}

} // namespace

UsbResult connectFirstDevice(uint32_t& slotIndex) {
    if (openUsbDevice(VYO_USB_VENDOR_ID, VYO_USB_PRODUCT_ID, 0, slotIndex) != usbOk) return usbNoDevice;
    resetAndFlush(slotIndex);
    return usbOk;
}

UsbResult connectBySerialNumber(uint32_t serialNumber, uint32_t& slotIndex) {
    constexpr uint32_t none = static_cast<uint32_t>(-1);
    slotIndex = static_cast<uint32_t>(-2);
    std::array<uint32_t, deviceSlotCount> opened;
    opened.fill(none);
    UsbResult result = usbNoDevice;
    for (uint32_t n = 0; n < deviceSlotCount; ++n) {
        // Skip stays 0 because the cameras opened so far are still claimed, so the scan fails to
        // claim them and moves on.
        if (openUsbDevice(VYO_USB_VENDOR_ID, VYO_USB_PRODUCT_ID, 0, opened[n]) != usbOk) {
            opened[n] = none;
            break;
        }
        resetAndFlush(opened[n]);
        uint32_t identity = 0;
        if (readRegister(opened[n], regIdentity, identity) != usbOk) {
            result = usbSerialReadFailed;
            break;
        }
        // The low 20 bits are the serial number: 0x00312345 gives 0x12345, which is 74565.
        if ((identity & 0xFFFFFu) == serialNumber) {
            slotIndex = opened[n];
            result = usbOk;
            break;
        }
    }
    // Without a match slotIndex is still -2, which equals no opened slot, so every camera is
    // released.
    for (uint32_t index : opened)
        if (index != none && index != slotIndex) releaseSlot(index);
    return result;
}

UsbResult connectDevice(uint32_t serialNumber, uint32_t& slotIndex) {
    return serialNumber == 0 ? connectFirstDevice(slotIndex) : connectBySerialNumber(serialNumber, slotIndex);
}

} // namespace vyo::usb
