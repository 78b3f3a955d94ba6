#include "usb_instance.h"

#include <mutex>

namespace vyo::usb {

HandleTable<UsbInstance>& usbHandles() {
    static HandleTable<UsbInstance> table(HandleTableRules{true, true});
    return table;
}

UsbInstance& reserveHandle(std::unique_ptr<UsbInstance> instance) {
    static std::mutex valuesMutex;
    static uint32_t lastValue = 0;
    std::lock_guard lock(valuesMutex);
    UsbInstance& record = *instance;
    // Counting on from the last value keeps a closed handle from naming a new
    // instance until the 32-bit counter wraps.
    uint32_t value = lastValue;
    do {
        ++value;
        record.handleValue = value;
    } while (value == 0 || !usbHandles().reserve(toHandle(value), record));
    // Owned by the table only once the value is its own: a refused reserve
    // must not free the record.
    usbHandles().adopt(toHandle(value), std::move(instance));
    lastValue = value;
    return record;
}

void publishInstance(UsbInstance& instance) { usbHandles().publish(instance.handle()); }

void handOutInstance(UsbInstance& instance) { usbHandles().handOut(instance.handle()); }

void dropInstance(UsbInstance& instance) { usbHandles().retire(instance); }

InstanceLease enterInstance(VYO_Handle handle) { return usbHandles().enter(handle, noTrace); }

UsbInstance* beginClose(VYO_Handle handle, uint32_t waitMs, VYO_Status& refusal) {
    UsbInstance* instance = usbHandles().claimForClose(handle, refusal);
    if (instance == nullptr) return nullptr;
    if (!waitUnused(*instance, waitMs)) {
        usbHandles().releaseClose(*instance);
        refusal = VYO_StatusRuntimeError;
        return nullptr;
    }
    return instance;
}

void abortClose(UsbInstance& instance) { usbHandles().releaseClose(instance); }

bool isClosing(VYO_Handle handle) { return usbHandles().isClosing(handle); }

} // namespace vyo::usb
