#include "handle_lifecycle.h"

#include <memory>

#include "capture.h"
#include "calibration_files.h"
#include "camera_selection.h"
#include "command_protocol.h"
#include "device_table.h"
#include "registers.h"
#include "usb_instance.h"
#include "usb_results.h"

namespace vyo::usb {

namespace {

// Calls in flight get this long to leave a handle that is being closed.
constexpr uint32_t closeWaitMs = 10000;

// Until the handle is handed out, a failure gives the camera back and drops
// the instance with everything it allocated.
class OpenGuard {
public:
    explicit OpenGuard(uint32_t slotIndex) : slotIndex_(slotIndex) {}
    ~OpenGuard() {
        if (!armed_) return;
        releaseSlot(slotIndex_);
        if (instance_ != nullptr) dropInstance(*instance_);
    }
    OpenGuard(const OpenGuard&) = delete;
    OpenGuard& operator=(const OpenGuard&) = delete;
    void reserved(UsbInstance& instance) { instance_ = &instance; }
    void done() { armed_ = false; }

private:
    uint32_t slotIndex_;
    UsbInstance* instance_ = nullptr;
    bool armed_ = true;
};

void reportNoDevice(const VYO_Config& config) {
    if (config.verbosity < 1 || config.infoEvent == nullptr) return;
    config.infoEvent(VYO_EventIdConnectionError, config.serialNumber == 0
                                                     ? "VYOopen: No device found"
                                                     : "Q410 with specified serial number not found");
}

} // namespace

VYO_Status openHandle(const VYO_Config& config, VYO_Handle& handle) {
    handle = nullptr;
    uint32_t slotIndex = 0;
    if (connectDevice(config.serialNumber, slotIndex) != usbOk) {
        reportNoDevice(config);
        return VYO_StatusDeviceUnreachable;
    }
    OpenGuard guard(slotIndex);
    // The instance goes into the handle table before the capture thread can see it.
    UsbInstance* instance = &reserveHandle(std::make_unique<UsbInstance>());
    instance->slotIndex = slotIndex;
    guard.reserved(*instance);

    // The callbacks first: a frame mode refused here says why in an event.
    instance->sink.infoEvent = config.infoEvent;
    instance->sink.infoEventEx = config.infoEventEx;
    instance->sink.verbosity = config.verbosity;
    instance->sink.handle = instance->handle();

    if (VYO_Status s = setFrameMode(*instance, config.frameMode); s != VYO_StatusOk) return s;

    if (VYO_Status s = installCalibration(*instance, config); s != VYO_StatusOk) return s;
    if (readRegister(slotIndex, regFirmwareVersion, instance->firmwareVersionWord) != usbOk)
        return VYO_StatusCommunicationError;

    if (VYO_Status s = installZFactors(*instance, config); s != VYO_StatusOk) return s;
    // Published before the capture thread starts: a frame callback may call
    // its handle with the very first frame.
    publishInstance(*instance);
    if (config.frameArrived != nullptr || config.frameArrivedEx != nullptr) {
        instance->frameArrived = config.frameArrived;
        instance->frameArrivedEx = config.frameArrivedEx;
        if (VYO_Status s = startCapture(*instance); s != VYO_StatusOk) {
            stopCapture(*instance);
            return s;
        }
    }

    reportInfoEvent(instance->sink, 5, VYO_EventIdConnectionEstablished, 0, "VYOopen: Connected");
    guard.done();
    handOutInstance(*instance);
    handle = instance->handle();
    return VYO_StatusOk;
}

VYO_Status closeHandle(VYO_Handle handle) {
    VYO_Status refusal = VYO_StatusOk;
    UsbInstance* instance = beginClose(handle, closeWaitMs, refusal);
    if (instance == nullptr) return refusal;
    if (stopCapture(*instance) != VYO_StatusOk) {
        abortClose(*instance);
        return VYO_StatusRuntimeError;
    }
    // A failed USB close still frees the slot, so the handle cannot be closed
    // again either: it ends here and the failure is reported.
    int released = releaseSlot(instance->slotIndex);
    dropInstance(*instance);
    return released == usbOk ? VYO_StatusOk : VYO_StatusRuntimeError;
}

} // namespace vyo::usb
