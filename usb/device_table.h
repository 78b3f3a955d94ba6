// The process-wide table of ten camera slots and the operations that fill
// and release them. Every other part of the library names a camera by its
// slot index.
#pragma once

#include "libusb0/libusb01.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>

#include "usb_results.h"

namespace vyo::usb {

inline constexpr uint32_t deviceSlotCount = 10;

inline constexpr uint8_t endpointCommandOut = 0x06;
inline constexpr uint8_t endpointReplyIn = 0x88;
inline constexpr uint8_t endpointDataIn = 0x82;

struct UsbDeviceSlot {
    // Serialises command exchanges on this camera. It lives as long as the
    // table, so a thread that waits on it never meets a destroyed mutex; it is
    // also held while the slot is filled and released.
    std::mutex commandMutex;
    // Written only under commandMutex, before inUse becomes 1 and after it
    // becomes 0; an exchange reads them under commandMutex.
    usb_dev_handle* usbHandle = nullptr;
    struct usb_device* usbDevice = nullptr;
    // Endpoints whose halt is cleared at close, copied from the descriptor at
    // open: a rescan by another open may free the device record of a camera
    // that was unplugged meanwhile.
    std::array<uint8_t, 32> haltEndpoints{};
    uint32_t haltEndpointCount = 0;

    std::atomic<uint32_t> inUse{0};
};

UsbDeviceSlot& deviceSlot(uint32_t index);
inline bool stillInUse(const UsbDeviceSlot& slot) { return slot.inUse.load(std::memory_order_acquire) == 1; }
// Reads into sink and drops what comes from the endpoint, until a read
// fails, the slot is released or maxReads reads came (a camera that never
// stops sending cannot hold the caller forever). Under the held commandMutex.
void discardReads(UsbDeviceSlot& slot, uint8_t endpoint, std::span<uint8_t> sink, int timeoutMs, int maxReads);
// Slot index within 0 to 9 and the slot holds an open camera.
bool slotOpen(uint32_t index);

// Scans the buses, claims the (skip+1)-th matching camera that no handle
// holds and files it in the first free slot. usbOk, usbNoDevice or
// usbNoFreeSlot.
UsbResult openUsbDevice(uint16_t vendorId, uint16_t productId, uint32_t skip, uint32_t& slotIndex);
// Closes the slot's device and marks the slot free; -8 when the close
// failed (the slot is free all the same: the handle is gone). usbOk,
// usbReleaseFailed or usbBadSlot.
UsbResult releaseSlot(uint32_t slotIndex);
// Reads and discards from the endpoint until a read fails. usbOk or
// usbFlushNoDevice.
UsbResult flushEndpoint(uint32_t slotIndex, uint8_t endpoint, int timeoutMs);

} // namespace vyo::usb
