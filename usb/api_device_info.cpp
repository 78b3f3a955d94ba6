// Exported function: device information of an open handle.
#include "usb_instance.h"
#include "device_info.h"

using namespace vyo::usb;

extern "C" VYO_API VYO_Status VYO_CALL VYOgetDeviceInfo(VYO_Handle handle, VYO_DeviceInfo** deviceInfo) {
    if (deviceInfo == nullptr) return VYO_StatusInvalidParameter;
    *deviceInfo = nullptr;
    return enterApi(handle, "VYOgetDeviceInfo", [&](UsbInstance& i) {
        vyo::DeviceInfoPtr info;
        VYO_Status s = readDeviceInfo(i, info);
        // Ownership leaves the smart pointer only on success. On failure the caller keeps the null
        // stored at the start, and info frees whatever it still holds.
        if (s == VYO_StatusOk) *deviceInfo = info.release();
        return s;
    });
}
