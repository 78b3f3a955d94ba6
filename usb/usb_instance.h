// Everything the USB library keeps for one open camera, and the table that
// maps the small 32-bit handle values handed to the application to it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "info_event.h"
#include "raw_format.h" // pixelCount
#include "stream_statistics.h"
#include "vyo/vyo.h"

namespace vyo::usb {


// Buffers and the stop signal of frame fetching (capture.cpp).
struct FrameWorkspace;
struct FrameWorkspaceDeleter {
    void operator()(FrameWorkspace* w) const noexcept;
};
FrameWorkspace* newFrameWorkspace();

struct UsbInstance {
    uint32_t slotIndex = 0;
    uint32_t handleValue = 0;

    std::thread captureThread;            // not joinable when no frame callback is configured
    std::atomic<bool> stopCapture{false}; // set by VYOclose, polled by the capture thread

    // Direction arrays from the calibration file; the slot points at them
    // while the handle is open.
    std::unique_ptr<float[]> customCalibX;
    std::unique_ptr<float[]> customCalibY;
    std::unique_ptr<float[]> customCalibZ;
    bool customCalibLoaded = false;

    std::atomic<VYO_FrameMode> frameMode{0}; // last frame mode set successfully

    InfoSink sink; // infoEvent, infoEventEx, verbosity and this handle; fixed once the handle is out
    VYO_FrameArrivedCallback frameArrived = nullptr;
    VYO_FrameArrivedExCallback frameArrivedEx = nullptr;

    std::atomic<uint32_t> filterEnabledValue{0};    // library register 480
    std::atomic<uint32_t> filterWindowSizeValue{0}; // library register 486
    // A library register write stores the value here and its low byte in the
    // slot; two writers must not leave the pair from different writes.
    std::mutex libraryRegisterMutex;
    uint32_t firmwareVersionWord = 0;               // camera register 56, read at open

    std::unique_ptr<float[]> zFactors; // pixelCount factors
    bool zFactorsAllOne = false;       // then the conversions skip them (x·1 is x, bit for bit)

    std::unique_ptr<FrameWorkspace, FrameWorkspaceDeleter> frames{newFrameWorkspace()};
    StreamCounters stream; // counted by acquireFrame, read or reset by any thread

    VYO_Handle handle() const { return reinterpret_cast<VYO_Handle>(uintptr_t{handleValue}); }
};

// A call's hold on an open handle. While any lease exists the instance stays
// alive and VYOclose waits, so a call never works on a slot that a later
// VYOopen has filled with another camera.
class InstanceLease {
public:
    InstanceLease() = default;
    InstanceLease(std::shared_ptr<UsbInstance> instance) : instance_(std::move(instance)) {}
    InstanceLease(InstanceLease&& other) noexcept = default;
    InstanceLease& operator=(InstanceLease&& other) noexcept;
    ~InstanceLease();
    InstanceLease(const InstanceLease&) = delete;
    InstanceLease& operator=(const InstanceLease&) = delete;

    explicit operator bool() const { return instance_ != nullptr; }
    UsbInstance& operator*() const { return *instance_; }
    UsbInstance* operator->() const { return instance_.get(); }

private:
    void release() noexcept;
    std::shared_ptr<UsbInstance> instance_;
};

// Gives the instance a handle value of its own (never 0, never one in use)
// and reserves its table entry; lookups do not find it before publishInstance,
// and VYOclose refuses it before handOutInstance (VYOopen returns it).
uint32_t reserveHandle(const std::shared_ptr<UsbInstance>& instance);
void publishInstance(uint32_t handleValue);
void handOutInstance(uint32_t handleValue);
void dropInstance(uint32_t handleValue);

// Empty lease for 0, a closed handle or a value never handed out.
InstanceLease enterInstance(VYO_Handle handle);

// Takes an open handle out of the table for closing: later lookups fail at
// once, and the call waits up to waitMs for the calls in flight to leave.
// Empty with the refusal otherwise: VYO_StatusInvalidParameter when the
// handle is not open, VYO_StatusIllegalOperation while VYOopen has not
// handed it out yet, VYO_StatusRuntimeError (and the handle stays open)
// when the calls did not leave in time.
std::shared_ptr<UsbInstance> beginClose(VYO_Handle handle, uint32_t waitMs, VYO_Status& refusal);
// Puts a handle whose close failed back into service.
void abortClose(uint32_t handleValue);
// True from beginClose until the handle is gone (or back in service).
bool isClosing(VYO_Handle handle);

// Handle values are small numbers stored in the pointer-sized VYO_Handle.
inline VYO_Handle toHandle(uint32_t value) { return reinterpret_cast<VYO_Handle>(uintptr_t{value}); }

} // namespace vyo::usb
