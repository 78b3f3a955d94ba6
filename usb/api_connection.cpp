// Exported functions: opening and closing a handle, and the connection
// functions that a USB camera answers without asking it.
#include "usb_instance.h"
#include "handle_lifecycle.h"

using namespace vyo::usb;

extern "C" {

VYO_API VYO_Status VYO_CALL VYOopen(const VYO_Config* config, VYO_Handle* handle) {
    if (config == nullptr || handle == nullptr) return VYO_StatusInvalidParameter;
    *handle = nullptr;
    return vyo::guardedCall([&]() -> VYO_Status { return openHandle(*config, *handle); });
}

VYO_API VYO_Status VYO_CALL VYOclose(VYO_Handle* handle) {
    if (handle == nullptr || *handle == nullptr) return VYO_StatusInvalidParameter;
    return vyo::guardedCall([&]() -> VYO_Status { return closeHandle(*handle); });
}

VYO_API uint8_t VYO_CALL VYOisRunning(VYO_Handle handle) { return handle != nullptr ? 1 : 0; }

VYO_API uint8_t VYO_CALL VYOisConnected(VYO_Handle handle) { return handle != nullptr ? 1 : 0; }

VYO_API VYO_Status VYO_CALL VYOsetKeepAliveMsgInterval(VYO_Handle, float) { return VYO_StatusNotSupported; }

VYO_API VYO_Status VYO_CALL VYOsetControlCrcEnabled(VYO_Handle, uint8_t) { return VYO_StatusNotSupported; }

} // extern "C"
