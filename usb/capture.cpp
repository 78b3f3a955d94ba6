// Placeholder until frame acquisition lands: no calibration files are read
// and no capture thread runs.
#include "capture.h"

#include <new>

#include "info_event.h"

namespace vyo::usb {

namespace {
bool named(const char* fileName) { return fileName != nullptr && fileName[0] != '\0'; }
} // namespace

DirectionArrays defaultDirectionArrays() { return {}; }

VYO_Status installCalibration(UsbInstance&, const VYO_Config& config) {
    // Refused rather than ignored: an application that names a file must not
    // get a handle without the correction it asked for.
    if (named(config.calibFileName) || named(config.wigglingFileName)) return VYO_StatusNotSupported;
    return VYO_StatusOk;
}

VYO_Status installZFactors(UsbInstance& instance, const VYO_Config& config) {
    if (named(config.zFactorsFileName)) return VYO_StatusNotSupported;
    instance.zFactors.reset(new (std::nothrow) float[pixelCount]);
    if (!instance.zFactors) return VYO_StatusOutOfMemory;
    for (uint32_t i = 0; i < pixelCount; ++i) instance.zFactors[i] = 1.0f;
    reportInfoEvent(instance.sink, 8, VYO_EventIdInformation, 0, "zFactors set to 1 by default");
    return VYO_StatusOk;
}

VYO_Status startCapture(UsbInstance&) { return VYO_StatusNotSupported; }

VYO_Status stopCapture(UsbInstance& instance) {
    instance.stopCapture.store(true);
    if (instance.captureThread.joinable()) instance.captureThread.join();
    return VYO_StatusOk;
}

} // namespace vyo::usb
