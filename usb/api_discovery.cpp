// Exported functions: discovery. It opens every attached camera that no
// handle holds, reports it and closes it again before it returns.
#include <vector>

#include "usb_instance.h"
#include "device_info.h"
#include "device_table.h"
#include "handle_lifecycle.h"

using namespace vyo::usb;

namespace {

VYO_Status discover(VYO_DeviceFoundCallback deviceFound) {
    std::vector<VYO_Handle> opened;
    opened.reserve(deviceSlotCount);
    for (uint32_t n = 0; n < deviceSlotCount; ++n) {
        VYO_Config config{};
        VYOinitConfig(&config);
        VYO_Handle handle = nullptr;
        if (openHandle(config, handle) != VYO_StatusOk) break;
        opened.push_back(handle);
        vyo::DeviceInfoPtr info;
        InstanceLease lease = enterInstance(handle);
        if (lease && readDeviceInfo(*lease, info) == VYO_StatusOk) deviceFound(info.get());
    }
    // Every handle is closed, also after a failed close: the application never
    // saw these handles and could not close them itself.
    VYO_Status first = VYO_StatusOk;
    for (VYO_Handle handle : opened)
        if (VYO_Status s = closeHandle(handle); s != VYO_StatusOk && first == VYO_StatusOk) first = s;
    return first;
}

} // namespace

extern "C" {

VYO_API VYO_Status VYO_CALL VYOstartDiscovery(const void*, VYO_DeviceFoundCallback deviceFound) {
    if (deviceFound == nullptr) return VYO_StatusInvalidParameter;
    return vyo::guardedCall([&] { return discover(deviceFound); });
}

VYO_API VYO_Status VYO_CALL VYOstopDiscovery(void) { return VYO_StatusNotSupported; }

} // extern "C"
