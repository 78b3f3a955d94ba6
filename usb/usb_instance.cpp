#include "usb_instance.h"

#include <mutex>

#include "usbframes/default_directions.h"

namespace vyo::usb {

uint32_t ConversionSettings::filterEnabled() const {
    std::lock_guard lock(filterMutex_);
    return filterEnabled_;
}

uint32_t ConversionSettings::filterWindowSize() const {
    std::lock_guard lock(filterMutex_);
    return filterWindowSize_;
}

void ConversionSettings::setFilterEnabled(uint32_t value) {
    std::lock_guard lock(filterMutex_);
    filterEnabled_ = value;
}

void ConversionSettings::setFilterWindowSize(uint32_t value) {
    std::lock_guard lock(filterMutex_);
    filterWindowSize_ = value;
}

AcquireSettings ConversionSettings::snapshot(int32_t frameMode, uint32_t firmwareVersionWord) const {
    AcquireSettings s;
    s.frameMode = frameMode;
    s.firmwareVersionWord = firmwareVersionWord;
    if (customX) s.directions = {customX.get(), customY.get(), customZ.get()};
    else s.directions = {defaultDirectionX, defaultDirectionY, defaultDirectionZ};
    s.zFactors = zFactorsAllOne ? nullptr : zFactors.get();
    std::lock_guard lock(filterMutex_);
    s.filter = {static_cast<uint8_t>(filterEnabled_), static_cast<uint8_t>(filterWindowSize_)};
    return s;
}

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
