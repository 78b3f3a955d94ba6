// Exported device information of the Ethernet library.
#include "common/api_boundary.h"
#include "device_info.h"
#include "net_instance.h"

// Hands out a handle's device information; the caller's pointer is cleared before the handle is
// entered, so a refused handle leaves null, not a stale address.
extern "C" VYO_API VYO_Status VYO_CALL VYOgetDeviceInfo(VYO_Handle handle, VYO_DeviceInfo** deviceInfo) {
    if (deviceInfo == nullptr) return VYO_StatusInvalidParameter;
    *deviceInfo = nullptr;
    return vyo::net::enterApi(handle, "VYOgetDeviceInfo",
                              [&](vyo::net::NetInstance& i) { return vyo::net::getDeviceInfo(i, deviceInfo); });
}
