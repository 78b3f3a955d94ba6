#include "usb_instance.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

namespace vyo::usb {

namespace {

struct Entry {
    std::shared_ptr<UsbInstance> instance;
    bool published = false; // false while opening and while closing
    bool handedOut = false; // VYOopen has returned the handle: it may be closed
    bool closing = false;   // VYOclose has taken it out of service
    uint32_t calls = 0;     // leases in flight
};

struct HandleTable {
    std::mutex mutex;
    std::condition_variable callsLeft;
    std::map<uint32_t, Entry> entries;
    uint32_t lastValue = 0;
};

HandleTable& handles() {
    static HandleTable table;
    return table;
}

// A handle value only names an instance when it fits in 32 bits.
bool handleValueOf(VYO_Handle handle, uint32_t& value) {
    auto raw = reinterpret_cast<uintptr_t>(handle);
    if (raw == 0 || raw > UINT32_MAX) return false;
    value = static_cast<uint32_t>(raw);
    return true;
}

void leave(UsbInstance& instance) noexcept {
    HandleTable& t = handles();
    std::lock_guard lock(t.mutex);
    auto it = t.entries.find(instance.handleValue);
    if (it != t.entries.end() && it->second.calls > 0) --it->second.calls;
    t.callsLeft.notify_all();
}

} // namespace

InstanceLease& InstanceLease::operator=(InstanceLease&& other) noexcept {
    if (this != &other) {
        release();
        instance_ = std::move(other.instance_);
    }
    return *this;
}

InstanceLease::~InstanceLease() { release(); }

void InstanceLease::release() noexcept {
    if (instance_) leave(*instance_);
    instance_.reset();
}

uint32_t reserveHandle(const std::shared_ptr<UsbInstance>& instance) {
    HandleTable& t = handles();
    std::lock_guard lock(t.mutex);
    // Counting on from the last value keeps a closed handle from naming a new
    // instance until the 32-bit counter wraps.
    uint32_t value = t.lastValue;
    do {
        ++value;
    } while (value == 0 || t.entries.count(value) != 0);
    t.entries.emplace(value, Entry{instance, false, false, false, 0});
    t.lastValue = value;
    instance->handleValue = value;
    return value;
}

void publishInstance(uint32_t handleValue) {
    HandleTable& t = handles();
    std::lock_guard lock(t.mutex);
    auto it = t.entries.find(handleValue);
    if (it != t.entries.end()) it->second.published = true;
}

void handOutInstance(uint32_t handleValue) {
    HandleTable& t = handles();
    std::lock_guard lock(t.mutex);
    auto it = t.entries.find(handleValue);
    if (it != t.entries.end()) it->second.handedOut = true;
}

void dropInstance(uint32_t handleValue) {
    std::shared_ptr<UsbInstance> last; // destroyed outside the lock
    HandleTable& t = handles();
    std::lock_guard lock(t.mutex);
    auto it = t.entries.find(handleValue);
    if (it == t.entries.end()) return;
    last = std::move(it->second.instance);
    t.entries.erase(it);
}

InstanceLease enterInstance(VYO_Handle handle) {
    uint32_t value = 0;
    if (!handleValueOf(handle, value)) return {};
    HandleTable& t = handles();
    std::lock_guard lock(t.mutex);
    auto it = t.entries.find(value);
    if (it == t.entries.end() || !it->second.published) return {};
    ++it->second.calls;
    return InstanceLease(it->second.instance);
}

std::shared_ptr<UsbInstance> beginClose(VYO_Handle handle, uint32_t waitMs, VYO_Status& refusal) {
    refusal = VYO_StatusInvalidParameter;
    uint32_t value = 0;
    if (!handleValueOf(handle, value)) return nullptr;
    HandleTable& t = handles();
    std::unique_lock lock(t.mutex);
    auto it = t.entries.find(value);
    if (it == t.entries.end()) return nullptr;
    // Not yet handed out: the VYOopen still working on it (a callback of its
    // events closing the handle) would hand out a closed handle as a success.
    if (!it->second.handedOut) {
        refusal = VYO_StatusIllegalOperation;
        return nullptr;
    }
    if (!it->second.published) return nullptr;
    it->second.published = false;
    it->second.closing = true;
    bool left = t.callsLeft.wait_for(lock, std::chrono::milliseconds(waitMs), [&] {
        auto e = t.entries.find(value);
        return e == t.entries.end() || e->second.calls == 0;
    });
    it = t.entries.find(value);
    if (!left) {
        it->second.published = true;
        it->second.closing = false;
        refusal = VYO_StatusRuntimeError;
        return nullptr;
    }
    return it->second.instance;
}

void abortClose(uint32_t handleValue) {
    HandleTable& t = handles();
    std::lock_guard lock(t.mutex);
    auto it = t.entries.find(handleValue);
    if (it == t.entries.end()) return;
    it->second.published = true;
    it->second.closing = false;
}

bool isClosing(VYO_Handle handle) {
    uint32_t value = 0;
    if (!handleValueOf(handle, value)) return false;
    HandleTable& t = handles();
    std::lock_guard lock(t.mutex);
    auto it = t.entries.find(value);
    return it != t.entries.end() && it->second.closing;
}

} // namespace vyo::usb
