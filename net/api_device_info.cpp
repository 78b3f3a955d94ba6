// Exported device information of the Ethernet library.
#include "api_boundary.h"
#include "device_info.h"

extern "C" VYO_API VYO_Status VYO_CALL VYOgetDeviceInfo(VYO_Handle handle, VYO_DeviceInfo** deviceInfo) {
    return vyo::guardedCall([&] { return vyo::net::getDeviceInfo(vyo::net::fromHandle(handle), deviceInfo); });
}
