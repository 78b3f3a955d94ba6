// Exported connection functions of the Ethernet library.
#include "common/api_boundary.h"
#include "connection_monitor.h"
#include "handle_lifecycle.h"
#include "net_instance.h"

using namespace vyo;
using namespace vyo::net;

extern "C" {

// Opens and closes handles, answers queries about them and stores settings in their instance.
// Queries and setters enter the handle first; the connection monitor later reads the stored
// keep-alive interval. Discovery is refused without looking at its arguments.
VYO_API VYO_Status VYO_CALL VYOopen(const VYO_Config* config, VYO_Handle* handle) {
    return guardedCall([&] { return openHandle(config, handle); });
}

VYO_API VYO_Status VYO_CALL VYOclose(VYO_Handle* handle) {
    return guardedCall([&] { return closeHandle(handle); });
}

VYO_API uint8_t VYO_CALL VYOisRunning(VYO_Handle handle) {
    return guardedTruth([&] {
        // Lives to the end of the lambda, which keeps the handle held while isRunning reads the
        // instance.
        NetEntry entry = enterHandle(handle, "VYOisRunning");
        return entry.entered() && isRunning(entry.instance());
    });
}

VYO_API uint8_t VYO_CALL VYOisConnected(VYO_Handle handle) {
    return guardedTruth([&] {
        NetEntry entry = enterHandle(handle, "VYOisConnected");
        // A channel that is off counts as satisfied: data connected, UDP control off and TCP
        // control connected gives true, while one pending channel gives false.
        return entry.entered() && isConnected(entry.instance());
    });
}

VYO_API VYO_Status VYO_CALL VYOsetKeepAliveMsgInterval(VYO_Handle handle, float interval) {
    return enterApi(handle, "VYOsetKeepAliveMsgInterval", [&](NetInstance& i) {
        // The monitor sets 2 seconds just before probing a first TCP control connection, replacing
        // a value stored earlier.
        i.keepAliveMsgInterval = interval; // no range: 0 or less switches keep-alives off
        return VYO_StatusOk;
    });
}

VYO_API VYO_Status VYO_CALL VYOsetControlCrcEnabled(VYO_Handle handle, uint8_t enabled) {
    return enterApi(handle, "VYOsetControlCrcEnabled", [&](NetInstance& i) {
        i.controlCrcEnabled = enabled;
        return VYO_StatusOk;
    });
}

VYO_API VYO_Status VYO_CALL VYOstartDiscovery(const void*, VYO_DeviceFoundCallback) { return VYO_StatusNotSupported; }

VYO_API VYO_Status VYO_CALL VYOstopDiscovery(void) { return VYO_StatusNotSupported; }

} // extern "C"
