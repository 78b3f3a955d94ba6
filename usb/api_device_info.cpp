// Exported function: device information of an open handle.
#include "api_entry.h"
#include "device_info.h"

using namespace vyo::usb;

extern "C" VYO_API VYO_Status VYO_CALL VYOgetDeviceInfo(VYO_Handle handle, VYO_DeviceInfo** deviceInfo) {
    if (deviceInfo == nullptr) return VYO_StatusInvalidParameter;
    *deviceInfo = nullptr;
    return onInstance(handle, [&](UsbInstance& i) {
        vyo::DeviceInfoPtr info;
        VYO_Status s = readDeviceInfo(i, info);
        // Ownership passes to the caller only on success; after a failed read the local pointer
        // keeps whatever was filled in, and the caller sees the null stored above.
        if (s == VYO_StatusOk) *deviceInfo = info.release();
        return s;
    });
}
