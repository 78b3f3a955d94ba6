// Exported functions: registers and camera settings.
#include "usb_instance.h"
#include "registers.h"

using namespace vyo::usb;

extern "C" {

// The data pointer is checked before the handle, and count is not checked here: a null count goes
// on to readRegisters as it is.
VYO_API VYO_Status VYO_CALL VYOreadRegister(VYO_Handle handle, uint32_t address, uint32_t* data, uint32_t* count) {
    if (data == nullptr) return VYO_StatusInvalidParameter;
    return enterApi(handle, "VYOreadRegister", [&](UsbInstance& i) { return readRegisters(i, address, data, count); });
}

VYO_API VYO_Status VYO_CALL VYOwriteRegister(VYO_Handle handle, uint32_t address, const uint32_t* data,
                                             uint32_t* count) {
    if (data == nullptr) return VYO_StatusInvalidParameter;
    return enterApi(handle, "VYOwriteRegister", [&](UsbInstance& i) {
        return writeRegisters(i, address, data, count);
    });
}

// The handle is not looked at, so even a null one gets "not supported" rather than "invalid
// parameter".
VYO_API VYO_Status VYO_CALL VYOsendReset(VYO_Handle) { return VYO_StatusNotSupported; }

VYO_API VYO_Status VYO_CALL VYOsetFrameMode(VYO_Handle handle, VYO_FrameMode frameMode) {
    return enterApi(handle, "VYOsetFrameMode", [&](UsbInstance& i) { return setFrameMode(i, frameMode); });
}

VYO_API VYO_Status VYO_CALL VYOgetFrameMode(VYO_Handle handle, VYO_FrameMode* frameMode) {
    if (frameMode == nullptr) return VYO_StatusInvalidParameter;
    // Answered from the mode kept in the instance, without a camera transfer. The value is read
    // with load() because the capture thread reads the same field while callers use the handle.
    return enterApi(handle, "VYOgetFrameMode", [&](UsbInstance& i) {
        *frameMode = i.frameMode.load();
        return VYO_StatusOk;
    });
}

VYO_API VYO_Status VYO_CALL VYOgetIntegrationTime(VYO_Handle handle, uint32_t* integrationTime) {
    if (integrationTime == nullptr) return VYO_StatusInvalidParameter;
    return enterApi(handle, "VYOgetIntegrationTime", [&](UsbInstance& i) {
        // The caller's variable is passed by reference, so anything getIntegrationTime writes to
        // it stays there whatever status follows. The frame rate and global offset getters work
        // the same way.
        return getIntegrationTime(i, *integrationTime);
    });
}

VYO_API VYO_Status VYO_CALL VYOsetIntegrationTime(VYO_Handle handle, uint32_t integrationTime) {
    return enterApi(handle, "VYOsetIntegrationTime", [&](UsbInstance& i) {
        return setIntegrationTime(i, integrationTime);
    });
}

VYO_API VYO_Status VYO_CALL VYOgetFrameRate(VYO_Handle handle, float* frameRate) {
    if (frameRate == nullptr) return VYO_StatusInvalidParameter;
    return enterApi(handle, "VYOgetFrameRate", [&](UsbInstance& i) { return getFrameRate(i, *frameRate); });
}

VYO_API VYO_Status VYO_CALL VYOsetFrameRate(VYO_Handle handle, float frameRate) {
    // Setters pass the value on unchanged, including zero, negative numbers and NaN; this layer
    // checks pointers and leaves values to the function it calls.
    return enterApi(handle, "VYOsetFrameRate", [&](UsbInstance& i) { return setFrameRate(i, frameRate); });
}

// Not offered over USB: the frequency is camera register 130, which the
// offset settings read as they need it.
VYO_API VYO_Status VYO_CALL VYOgetModulationFrequency(VYO_Handle, uint32_t*) { return VYO_StatusNotSupported; }

// Refused for every handle and every frequency, as in the getter, which also leaves its output
// variable untouched.
VYO_API VYO_Status VYO_CALL VYOsetModulationFrequency(VYO_Handle, uint32_t) { return VYO_StatusNotSupported; }

VYO_API VYO_Status VYO_CALL VYOgetGlobalOffset(VYO_Handle handle, float* globalOffset) {
    if (globalOffset == nullptr) return VYO_StatusInvalidParameter;
    return enterApi(handle, "VYOgetGlobalOffset", [&](UsbInstance& i) { return getGlobalOffset(i, *globalOffset); });
}

VYO_API VYO_Status VYO_CALL VYOsetGlobalOffset(VYO_Handle handle, float globalOffset) {
    return enterApi(handle, "VYOsetGlobalOffset", [&](UsbInstance& i) { return setGlobalOffset(i, globalOffset); });
}

VYO_API VYO_Status VYO_CALL VYOwriteCurrentConfigToNvm(VYO_Handle handle) {
    return enterApi(handle, "VYOwriteCurrentConfigToNvm", [&](UsbInstance& i) { return writeCurrentConfigToNvm(i); });
}

VYO_API VYO_Status VYO_CALL VYOrestoreDefaultConfig(VYO_Handle handle) {
    // The answer is fixed, but it is given from inside enterApi, so the handle goes through the
    // same entry as in the working functions. VYOsendReset, by contrast, answers without using its
    // handle.
    return enterApi(handle, "VYOrestoreDefaultConfig",
                    [](UsbInstance&) -> VYO_Status { return VYO_StatusNotSupported; });
}

} // extern "C"
