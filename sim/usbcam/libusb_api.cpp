// The libusb-0.1 interface over the simulated bus.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "sim_camera.h"

using namespace vyo::sim::usb;

#define USB_EXPORT extern "C" USBCAM_VISIBLE

#ifndef usb_busses
// The bus list as a variable of the interface.
USBCAM_VISIBLE struct usb_bus* usb_busses = nullptr;
#endif

namespace {

// The bus list; set by usb_find_busses.
struct usb_bus* busList = nullptr;

// The bytes a write takes, as the header included declares them: const
// here, plain char* in the Windows port's own header (which reads them only).
template <typename F>
struct WriteBytesOf;
// Picks the third parameter's type out of a write function's declaration, so the definitions below
// match whichever header is in use.
template <typename R, typename H, typename E, typename B, typename... Rest>
struct WriteBytesOf<R(H, E, B, Rest...)> {
    using type = B;
};
using WriteBytes = WriteBytesOf<decltype(usb_bulk_write)>::type;
using InterruptWriteBytes = WriteBytesOf<decltype(usb_interrupt_write)>::type;

// Fills in the descriptor tree that a program walks to recognise the camera: device,
// configuration, interface, alternate setting and three bulk endpoints. The links point into the
// Camera itself, so it must not move in memory while a program holds its device.
void describe(Camera& c) {
    c.endpoints[0] = {
        USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, epCommand, USB_ENDPOINT_TYPE_BULK, 512, 0, 0, 0, nullptr, 0};
    c.endpoints[1] = {USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, epReply, USB_ENDPOINT_TYPE_BULK, 512, 0, 0, 0, nullptr, 0};
    c.endpoints[2] = {USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, epData, USB_ENDPOINT_TYPE_BULK, 512, 0, 0, 0, nullptr, 0};
    c.altsetting = {USB_DT_INTERFACE_SIZE, USB_DT_INTERFACE, 0, 0, 3, USB_CLASS_VENDOR_SPEC, 0, 0, 0,
                    c.endpoints,           nullptr,          0};
    c.interface = {&c.altsetting, 1};
    // The configuration value is 1, the only one usb_set_configuration accepts. In USB terms 0x80
    // means bus-powered, and current counts in units of 2 mA, so 250 stands for 500 mA.
    c.config = {USB_DT_CONFIG_SIZE, USB_DT_CONFIG, 32, 1, 1, 0, 0x80, 250, &c.interface, nullptr, 0};
    struct usb_device& d = c.device;
    // Camera 0 becomes device "002", with the same number in devnum below.
    std::snprintf(d.filename, sizeof d.filename, "%03d", c.id + 2);
    d.bus = &state().bus;
    d.descriptor = {USB_DT_DEVICE_SIZE, USB_DT_DEVICE, 0x0200, 0, 0, 0, 64,
                    c.vendorId,         c.productId,   0x0100, 0, 0, 0, 1};
    d.config = &c.config;
    d.devnum = static_cast<uint8_t>(c.id + 2);
}

Camera* cameraOf(usb_dev_handle* h) { return h != nullptr ? h->camera : nullptr; }

// A claim held through another handle keeps this one out.
bool heldElsewhere(const Camera& c, const usb_dev_handle* h) { return c.claimedBy != nullptr && c.claimedBy != h; }

// Waits only when real time-outs are switched on and the time is positive; otherwise it reports
// the time-out at once. The wait releases the lock, so the camera may be unplugged or its queues
// changed meanwhile. The result is -ETIMEDOUT whatever ended the wait, so the caller must look at
// the state again.
int waitForTimeout(std::unique_lock<std::mutex>& lock, Camera& c, int endpoint, int timeoutMs) {
    State& s = state();
    if (s.realTimeouts && timeoutMs > 0) {
        s.arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            if (!c.attached) return true;
            return endpoint == epReply ? !c.replies.empty() : c.dataPos < c.data.size();
        });
    }
    return -ETIMEDOUT;
}

// The faults a bulk transfer can meet.
const unsigned transferFaults = faultBit(USBCAM_FAULT_FAIL_TRANSFER) | faultBit(USBCAM_FAULT_SHORT_TRANSFER) |
                                faultBit(USBCAM_FAULT_TIMEOUT) | faultBit(USBCAM_FAULT_UNPLUG);

// Shared body of the calls that only check for the device and leave a log entry. A null handle
// gets -EINVAL and is not logged.
int simpleCall(usb_dev_handle* h, usbcam_event_kind kind, int value) {
    std::lock_guard lock(state().mutex);
    Camera* c = cameraOf(h);
    if (c == nullptr) return -EINVAL;
    int r = c->attached ? 0 : -ENODEV;
    logEvent(c, kind, value, 0, r, 0);
    return r;
}

} // namespace

USB_EXPORT void usb_init(void) {}

USB_EXPORT void usb_set_debug(int) {}

USB_EXPORT char* usb_strerror(void) {
    // Static, because the caller receives a bare pointer and does not free it. The text is the
    // same for every error.
    static char text[] = "simulated USB error";
    return text;
}

USB_EXPORT int usb_find_busses(void) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // The return value counts changes, so the first call gives 1 and later ones 0.
    int changes = busList == nullptr ? 1 : 0;
    std::snprintf(s.bus.dirname, sizeof s.bus.dirname, "001");
    s.bus.location = 1;
    busList = &s.bus;
#ifndef usb_busses // a variable of the interface here; the Windows port's header makes it a call
    usb_busses = busList;
#endif
    return changes;
}

// Rebuilds the linked device list from the cameras attached now and returns how many are new. With
// two fresh cameras the first call gives 2 and a repeat gives 0. An unplugged camera drops out of
// the list without being counted.
USB_EXPORT int usb_find_devices(void) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    int changes = 0;
    struct usb_device* first = nullptr;
    struct usb_device* last = nullptr;
    for (auto& c : s.cameras) {
        if (!c->attached) continue;
        // Has to come before describe, which sets the bus pointer and so marks the camera as seen.
        if (c->device.bus == nullptr) ++changes;
        describe(*c);
        // usb_open finds cameras through this map, so a device can be opened only after it has
        // been listed here.
        s.byDevice[&c->device] = c.get();
        c->device.prev = last;
        c->device.next = nullptr;
        if (last != nullptr) last->next = &c->device;
        else first = &c->device;
        last = &c->device;
    }
    s.bus.devices = first;
    return changes;
}

USB_EXPORT struct usb_bus* usb_get_busses(void) {
    std::lock_guard lock(state().mutex);
    return busList;
}

USB_EXPORT usb_dev_handle* usb_open(struct usb_device* dev) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // The pointer serves only as a key and is not read through, so one that was never listed is
    // refused with -ENODEV.
    auto it = s.byDevice.find(dev);
    Camera* c = it == s.byDevice.end() ? nullptr : it->second;
    if (c == nullptr || !c->attached) {
        logEvent(c, USBCAM_EV_OPEN, 0, 0, -ENODEV, 0);
        return nullptr;
    }
    // Several handles may be open on one camera; the claim, not the open, decides which may use
    // it. The handle lives until usb_close deletes it.
    auto* h = new usb_dev_handle{c};
    s.openHandles.insert(h);
    logEvent(c, USBCAM_EV_OPEN, 0, 0, 0, 0);
    return h;
}

USB_EXPORT int usb_close(usb_dev_handle* h) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // The handle is looked up before it is read, so one that is not in the open set gets -EINVAL
    // without being touched.
    if (h == nullptr || s.openHandles.count(h) == 0) return -EINVAL;
    Camera* c = h->camera;
    // As with the real library, the handle is gone even when the close fails.
    Fault f{};
    int r = takeFault(*c, faultBit(USBCAM_FAULT_CLOSE_FAILS), 0, f) ? -EIO : 0;
    // A claim must not outlast its handle, or heldElsewhere would keep every other handle out.
    if (c->claimedBy == h) c->claimedBy = nullptr;
    s.openHandles.erase(h);
    delete h;
    logEvent(c, USBCAM_EV_CLOSE, 0, 0, r, 0);
    return r;
}

USB_EXPORT int usb_set_configuration(usb_dev_handle* h, int configuration) {
    std::lock_guard lock(state().mutex);
    Camera* c = cameraOf(h);
    if (c == nullptr) return -EINVAL;
    // The order of the checks decides the error: a missing device comes before a foreign claim,
    // and that before a wrong number. Holding the claim is not required.
    int r = !c->attached ? -ENODEV : heldElsewhere(*c, h) ? -EBUSY : configuration != 1 ? -EINVAL : 0;
    logEvent(c, USBCAM_EV_SET_CONFIGURATION, configuration, 0, r, 0);
    return r;
}

USB_EXPORT int usb_claim_interface(usb_dev_handle* h, int interface) {
    std::lock_guard lock(state().mutex);
    Camera* c = cameraOf(h);
    if (c == nullptr) return -EINVAL;
    // Claiming again through the handle that already holds the interface succeeds.
    int r = !c->attached ? -ENODEV : interface != 0 ? -EINVAL : heldElsewhere(*c, h) ? -EBUSY : 0;
    if (r == 0) c->claimedBy = h;
    logEvent(c, USBCAM_EV_CLAIM, interface, 0, r, 0);
    return r;
}

USB_EXPORT int usb_release_interface(usb_dev_handle* h, int interface) {
    std::lock_guard lock(state().mutex);
    Camera* c = cameraOf(h);
    // Only the holder can release. The device need not still be attached, so a program can clean
    // up after an unplug.
    if (c == nullptr || interface != 0 || c->claimedBy != h) return -EINVAL;
    c->claimedBy = nullptr;
    return 0;
}

USB_EXPORT int usb_set_altinterface(usb_dev_handle* h, int alternate) {
    std::lock_guard lock(state().mutex);
    Camera* c = cameraOf(h);
    if (c == nullptr) return -EINVAL;
    // Stricter than usb_set_configuration: the caller must hold the claim itself, not merely find
    // it free.
    int r = !c->attached ? -ENODEV : c->claimedBy != h || alternate != 0 ? -EINVAL : 0;
    logEvent(c, USBCAM_EV_SET_ALTINTERFACE, alternate, 0, r, 0);
    return r;
}

USB_EXPORT int usb_resetep(usb_dev_handle* h, unsigned int ep) {
    return simpleCall(h, USBCAM_EV_RESETEP, static_cast<int>(ep));
}

USB_EXPORT int usb_clear_halt(usb_dev_handle* h, unsigned int ep) {
    return simpleCall(h, USBCAM_EV_CLEAR_HALT, static_cast<int>(ep));
}

USB_EXPORT int usb_reset(usb_dev_handle* h) { return simpleCall(h, USBCAM_EV_RESETEP, 0); }

// Passes a command to the simulated camera after checking the arguments, the device, the endpoint
// and the claim, in that order. A planned fault is taken only after these checks pass, so a
// refused call does not use one up. Argument errors return unlogged.
USB_EXPORT int usb_bulk_write(usb_dev_handle* h, int ep, WriteBytes bytes, int size, int timeout) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    Camera* c = cameraOf(h);
    if (c == nullptr || size < 0 || (bytes == nullptr && size > 0)) return -EINVAL;
    auto* data = reinterpret_cast<const uint8_t*>(bytes);
    // Each exit after the argument check goes through here, so the log holds the requested size,
    // the result and the bytes that were really taken.
    auto finish = [&](int r) {
        logEvent(c, USBCAM_EV_BULK_WRITE, ep, size, r, timeout, data, r > 0 ? r : 0);
        return r;
    };
    if (!c->attached) return finish(-ENODEV);
    if (ep != epCommand) return finish(-EINVAL);
    if (heldElsewhere(*c, h)) return finish(-EBUSY);
    int taken = size;
    Fault f{};
    if (takeFault(*c, transferFaults, ep, f)) {
        switch (f.kind) {
        case USBCAM_FAULT_FAIL_TRANSFER: return finish(-EIO);
        case USBCAM_FAULT_TIMEOUT: return finish(-ETIMEDOUT);
        case USBCAM_FAULT_UNPLUG: detach(*c); return finish(-ENODEV);
        // The camera receives only the front of the command: with 64 bytes and a fault value of 10
        // it gets 54. A value of the full size or more leaves 0 rather than a negative count.
        default: taken = size > f.value ? size - f.value : 0; break;
        }
    }
    receiveCommand(*c, data, static_cast<std::size_t>(taken));
    // The command may have produced replies or data, so reads waiting in other threads must check
    // again.
    s.arrived.notify_all();
    return finish(taken);
}

// Serves two sources: the reply endpoint hands out queued packets one per read, while the data
// endpoint is a continuous run of bytes. The lock is a unique_lock because the waits must release
// it, which lets another thread write or unplug meanwhile.
USB_EXPORT int usb_bulk_read(usb_dev_handle* h, int ep, char* bytes, int size, int timeout) {
    State& s = state();
    std::unique_lock lock(s.mutex);
    Camera* c = cameraOf(h);
    if (c == nullptr || size < 0 || (bytes == nullptr && size > 0)) return -EINVAL;
    auto* out = reinterpret_cast<uint8_t*>(bytes);
    auto finish = [&](int r) {
        logEvent(c, USBCAM_EV_BULK_READ, ep, size, r, timeout, out, r > 0 ? r : 0);
        return r;
    };
    if (!c->attached) return finish(-ENODEV);
    if (ep != epReply && ep != epData) return finish(-EINVAL);
    if (heldElsewhere(*c, h)) return finish(-EBUSY);
    int fewer = 0;
    Fault f{};
    if (takeFault(*c, transferFaults, ep, f)) {
        switch (f.kind) {
        case USBCAM_FAULT_FAIL_TRANSFER: return finish(-EIO);
        case USBCAM_FAULT_TIMEOUT: return finish(waitForTimeout(lock, *c, -1, timeout));
        case USBCAM_FAULT_UNPLUG: detach(*c); return finish(-ENODEV);
        default: fewer = f.value; break;
        }
    }
    if (ep == epReply && !c->replies.empty() && c->repliesReadyAt > std::chrono::steady_clock::now()) {
        // A paced camera answers when its frame is due: within the time-out,
        // or the read times out and the answer stays for the next one.
        const auto deadline = timeout > 0 ? std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout)
                                          : std::chrono::steady_clock::time_point::max();
        // If the reply is due in 40 ms and the time-out is 100 ms, this waits 40; if it is due in
        // 200 ms, it gives up after 100 and the reply stays queued. A time-out of 0 sets no
        // deadline of its own.
        const auto until = std::min(deadline, c->repliesReadyAt);
        // The clock is part of the condition because every write notifies all waiters, and such a
        // wake-up must not end the wait early.
        s.arrived.wait_until(lock, until, [&] { return !c->attached || std::chrono::steady_clock::now() >= until; });
        if (!c->attached) return finish(-ENODEV);
        if (c->repliesReadyAt > std::chrono::steady_clock::now()) return finish(-ETIMEDOUT);
    }
    // Checked only now, since another thread may have taken the reply while the lock was released.
    bool empty = ep == epReply ? c->replies.empty() : c->dataPos >= c->data.size();
    if (empty) {
        int r = waitForTimeout(lock, *c, ep, timeout);
        if (!c->attached) return finish(-ENODEV);
        empty = ep == epReply ? c->replies.empty() : c->dataPos >= c->data.size();
        if (empty) return finish(r);
    }
    std::size_t n = 0;
    if (ep == epReply) {
        const std::vector<uint8_t>& packet = c->replies.front();
        // One read uses up one packet. Whatever does not fit in the caller's buffer is lost when
        // the packet is popped below.
        n = std::min(static_cast<std::size_t>(size), packet.size());
        // Limiting the reduction to n keeps the unsigned count from wrapping below zero.
        n -= std::min(n, static_cast<std::size_t>(fewer));
        std::memcpy(out, packet.data(), n);
        c->replies.pop_front();
    } else {
        n = std::min(static_cast<std::size_t>(size), c->data.size() - c->dataPos);
        n -= std::min(n, static_cast<std::size_t>(fewer));
        std::memcpy(out, c->data.data() + c->dataPos, n);
        // Moves on only by what was delivered, so unread bytes wait for the next read: 1000 bytes
        // read 512 at a time come as 512 and then 488. Bytes held back by a short transfer also
        // follow later.
        c->dataPos += n;
    }
    return finish(static_cast<int>(n));
}

// Transfers and queries the simulation does not support return -ENOSYS and leave no trace in the
// log.
USB_EXPORT int usb_interrupt_write(usb_dev_handle*, int, InterruptWriteBytes, int, int) { return -ENOSYS; }
USB_EXPORT int usb_interrupt_read(usb_dev_handle*, int, char*, int, int) { return -ENOSYS; }
USB_EXPORT int usb_control_msg(usb_dev_handle*, int, int, int, int, char*, int, int) { return -ENOSYS; }
USB_EXPORT int usb_get_string(usb_dev_handle*, int, int, char*, size_t) { return -ENOSYS; }
USB_EXPORT int usb_get_string_simple(usb_dev_handle*, int, char*, size_t) { return -ENOSYS; }
USB_EXPORT int usb_get_descriptor_by_endpoint(usb_dev_handle*, int, unsigned char, unsigned char, void*, int) {
    return -ENOSYS;
}
USB_EXPORT int usb_get_descriptor(usb_dev_handle*, unsigned char, unsigned char, void*, int) { return -ENOSYS; }
// Answers as if no kernel driver were bound to the interface, so there is nothing to detach
// either.
USB_EXPORT int usb_get_driver_np(usb_dev_handle*, int, char*, unsigned int) { return -ENODATA; }
USB_EXPORT int usb_detach_kernel_driver_np(usb_dev_handle*, int) { return -ENODATA; }

USB_EXPORT struct usb_device* usb_device(usb_dev_handle* h) {
    std::lock_guard lock(state().mutex);
    Camera* c = cameraOf(h);
    // The device belongs to the camera, not to the handle, and the caller must not free it. It is
    // returned even after an unplug.
    return c != nullptr ? &c->device : nullptr;
}
