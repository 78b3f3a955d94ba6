// Everything the USB library keeps for one open camera, and the table that
// maps the small 32-bit handle values handed to the application to it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "usbframes/acquire.h"
#include "common/handle_table.h"
#include "common/info_event.h"
#include "usbframes/raw_format.h" // pixelCount
#include "common/stream_statistics.h"
#include "vyo/vyo.h"

namespace vyo::usb {

// Buffers and the stop signal of frame fetching (capture.cpp).
struct FrameWorkspace;
struct FrameWorkspaceDeleter {
    void operator()(FrameWorkspace* w) const noexcept;
};
FrameWorkspace* newFrameWorkspace();

// Everything the conversions read besides the frame mode, kept once per
// handle. The arrays are installed by VYOopen before the handle is published
// and stay fixed; the filter registers change at any time, and acquireFrame
// takes one snapshot of them per frame.
class ConversionSettings {
public:
    // The calibration file's direction arrays (pixelCount each) in place of
    // the defaults, and the zFactors; null while not installed.
    std::unique_ptr<float[]> customX, customY, customZ;
    std::unique_ptr<float[]> zFactors;
    bool zFactorsAllOne = false; // then the conversions skip them (x·1 is x, bit for bit)

    // Library registers 480 and 486 as written; the filter uses their low bytes.
    uint32_t filterEnabled() const;
    uint32_t filterWindowSize() const;
    void setFilterEnabled(uint32_t value);
    void setFilterWindowSize(uint32_t value);

    // The conversions' view: the custom arrays or the defaults, the factors
    // unless all are 1, and the filter from the registers' last writes.
    AcquireSettings snapshot(int32_t frameMode, uint32_t firmwareVersionWord) const;

private:
    // The read-back value and the byte the filter uses are one stored value,
    // and a snapshot reads both registers at one moment.
    mutable std::mutex filterMutex_;
    uint32_t filterEnabled_ = 0;    // as VYOopen leaves them
    uint32_t filterWindowSize_ = 3;
};

// The handle's use count, its lock and the closing flag come from HandleUse.
struct UsbInstance : HandleUse {
    uint32_t slotIndex = 0;
    uint32_t handleValue = 0;

    std::thread captureThread;            // not joinable when no frame callback is configured
    std::atomic<bool> stopCapture{false}; // set by VYOclose, polled by the capture thread

    std::atomic<VYO_FrameMode> frameMode{0}; // last frame mode set successfully

    InfoSink sink; // infoEvent, infoEventEx, verbosity and this handle; fixed once the handle is out
    VYO_FrameArrivedCallback frameArrived = nullptr;
    VYO_FrameArrivedExCallback frameArrivedEx = nullptr;

    uint32_t firmwareVersionWord = 0; // camera register 56, read at open
    ConversionSettings conversion;

    std::unique_ptr<FrameWorkspace, FrameWorkspaceDeleter> frames{newFrameWorkspace()};
    StreamCounters stream; // counted by acquireFrame, read or reset by any thread

    VYO_Handle handle() const { return reinterpret_cast<VYO_Handle>(uintptr_t{handleValue}); }
};

// The USB library reports no entry traces.
inline void traceHandleUse(UsbInstance&, const char*, const char*) {}

// A call's hold on an open handle. While it exists the instance stays alive
// and VYOclose waits, so a call never works on a slot that a later VYOopen
// has filled with another camera.
using InstanceLease = HandleEntry<UsbInstance>;

// The records of the open handles, keyed by their handle values. A closing
// handle is found by no entry; a close that gave up puts it back in service.
HandleTable<UsbInstance>& usbHandles();

// Gives the instance a handle value of its own (never 0, never one in use)
// and takes it into the table, which frees it as it retires it; lookups do
// not find it before publishInstance, and VYOclose refuses it before
// handOutInstance (VYOopen returns it).
UsbInstance& reserveHandle(std::unique_ptr<UsbInstance> instance);
void publishInstance(UsbInstance& instance);
void handOutInstance(UsbInstance& instance);
// Waits until no call holds it, then takes it out of the table and frees it.
void dropInstance(UsbInstance& instance);

// Empty lease for 0, a closing or closed handle or a value never handed out.
InstanceLease enterInstance(VYO_Handle handle);

// Every exported function on a handle: body(UsbInstance&) runs only on an
// open handle, which it holds until it returns; no exception leaves.
template <class Body>
VYO_Status enterApi(VYO_Handle handle, const char* function, Body&& body) noexcept {
    return vyo::enterApi(usbHandles(), handle, function, std::forward<Body>(body));
}

// Takes an open handle out of the table for closing: later lookups fail at
// once, and the call waits up to waitMs for the calls in flight to leave.
// nullptr with the refusal otherwise: VYO_StatusInvalidParameter when the
// handle is not open, VYO_StatusIllegalOperation while VYOopen has not
// handed it out yet, VYO_StatusRuntimeError (and the handle stays open)
// when the calls did not leave in time.
UsbInstance* beginClose(VYO_Handle handle, uint32_t waitMs, VYO_Status& refusal);
// Puts a handle whose close failed back into service.
void abortClose(UsbInstance& instance);
// True from beginClose until the handle is gone (or back in service).
bool isClosing(VYO_Handle handle);

// Handle values are small numbers stored in the pointer-sized VYO_Handle.
inline VYO_Handle toHandle(uint32_t value) { return reinterpret_cast<VYO_Handle>(uintptr_t{value}); }

} // namespace vyo::usb
