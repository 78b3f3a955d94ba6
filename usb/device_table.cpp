#include "device_table.h"

#include "usb_results.h"
#include "usb_settings.h"

namespace vyo::usb {

namespace {

std::array<UsbDeviceSlot, deviceSlotCount>& table() {
    static std::array<UsbDeviceSlot, deviceSlotCount> slots;
    return slots;
}

// The bus scan rewrites the USB library's global device list, and two opens
// must not fill the same free slot; so scanning, claiming and filling run one
// at a time.
std::mutex& scanMutex() {
    static std::mutex m;
    return m;
}

// usb_open and the claim of the first interface; null when any step fails.
usb_dev_handle* claimCamera(struct usb_device* device) {
    if (device->descriptor.bNumConfigurations < 1 || device->config == nullptr) return nullptr;
    const usb_config_descriptor& config = device->config[0];
    if (config.bNumInterfaces < 1 || config.interface == nullptr || config.interface[0].num_altsetting < 1 ||
        config.interface[0].altsetting == nullptr)
        return nullptr;
    usb_dev_handle* handle = usb_open(device);
    if (handle == nullptr) return nullptr;
    if (usb_set_configuration(handle, config.bConfigurationValue) < 0 ||
        usb_claim_interface(handle, config.interface[0].altsetting[0].bInterfaceNumber) < 0 ||
        usb_set_altinterface(handle, 0) < 0) {
        usb_close(handle);
        return nullptr;
    }
    return handle;
}

void copyHaltEndpoints(UsbDeviceSlot& slot, const struct usb_device* device) {
    slot.haltEndpointCount = 0;
    const usb_interface_descriptor& alt = device->config[0].interface[0].altsetting[0];
    for (uint32_t i = 0; i < alt.bNumEndpoints && alt.endpoint != nullptr && i < slot.haltEndpoints.size(); ++i)
        slot.haltEndpoints[slot.haltEndpointCount++] = alt.endpoint[i].bEndpointAddress;
}

UsbResult validSlot(uint32_t slotIndex) { return slotIndex < deviceSlotCount && slotOpen(slotIndex) ? usbOk : usbBadSlot; }

} // namespace

UsbDeviceSlot& deviceSlot(uint32_t index) { return table()[index]; }

bool slotOpen(uint32_t index) {
    return index < deviceSlotCount && table()[index].inUse.load(std::memory_order_acquire) == 1;
}

UsbResult openUsbDevice(uint16_t vendorId, uint16_t productId, uint32_t skip, uint32_t& slotIndex) {
    std::lock_guard scan(scanMutex());
    usb_init();
    usb_find_busses();
    usb_find_devices();
    struct usb_bus* busses = usb_get_busses();
    if (busses == nullptr) return usbNoDevice;

    uint32_t matches = 0;
    usb_dev_handle* handle = nullptr;
    struct usb_device* found = nullptr;
    for (struct usb_bus* bus = busses; bus != nullptr && handle == nullptr; bus = bus->next) {
        for (struct usb_device* device = bus->devices; device != nullptr; device = device->next) {
            if (device->descriptor.idVendor != vendorId || device->descriptor.idProduct != productId) continue;
            if (matches++ < skip) continue;
            handle = claimCamera(device);
            if (handle != nullptr) {
                found = device;
                break;
            }
        }
    }
    if (handle == nullptr) return usbNoDevice;

    for (uint32_t i = 0; i < deviceSlotCount; ++i) {
        UsbDeviceSlot& slot = table()[i];
        if (slot.inUse.load(std::memory_order_acquire) != 0) continue;
        std::lock_guard lock(slot.commandMutex);
        slot.usbHandle = handle;
        slot.usbDevice = found;
        copyHaltEndpoints(slot, found);
        slot.inUse.store(1, std::memory_order_release);
        slotIndex = i;
        return usbOk;
    }
    // No slot to keep it in: give the camera back instead of leaving it claimed.
    usb_close(handle);
    return usbNoFreeSlot;
}

UsbResult releaseSlot(uint32_t slotIndex) {
    if (validSlot(slotIndex) != usbOk) return usbBadSlot;
    UsbDeviceSlot& slot = table()[slotIndex];
    // Waits for an exchange in progress; later ones find the slot free.
    std::lock_guard lock(slot.commandMutex);
    if (slot.inUse.load() != 1) return usbBadSlot;
    for (uint32_t i = 0; i < slot.haltEndpointCount; ++i) usb_clear_halt(slot.usbHandle, slot.haltEndpoints[i]);
    // usb_close frees the handle whatever it answers, so the slot cannot keep
    // it for a second try: it is freed either way and the failure reported.
    int closed = usb_close(slot.usbHandle);
    slot.inUse.store(0, std::memory_order_release);
    slot.usbHandle = nullptr;
    slot.usbDevice = nullptr;
    return closed < 0 ? usbReleaseFailed : usbOk;
}

UsbResult flushEndpoint(uint32_t slotIndex, uint8_t endpoint, int timeoutMs) {
    if (!slotOpen(slotIndex)) return usbFlushNoDevice;
    UsbDeviceSlot& slot = table()[slotIndex];
    std::lock_guard lock(slot.commandMutex);
    if (slot.usbHandle == nullptr) return usbFlushNoDevice;
    std::array<uint8_t, 512> sink;
    discardReads(slot, endpoint, sink, timeoutMs, 4096);
    return usbOk;
}

void discardReads(UsbDeviceSlot& slot, uint8_t endpoint, std::span<uint8_t> sink, int timeoutMs, int maxReads) {
    for (int reads = 0; reads < maxReads && stillInUse(slot); ++reads)
        if (usb_bulk_read(slot.usbHandle, endpoint, reinterpret_cast<char*>(sink.data()), static_cast<int>(sink.size()),
                          timeoutMs) <= 0)
            break;
}

} // namespace vyo::usb
