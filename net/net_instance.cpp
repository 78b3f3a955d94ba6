#include "net_instance.h"

#include <cstdio>

#include "net_report.h"
#include "common/os_time.h"

namespace vyo::net {

void traceCall(NetInstance& instance, const char* function, const char* what) {
    if (instance.info.verbosity < 15) return; // spare the formatting on every call
    char text[infoTextCapacity];
    std::snprintf(text, sizeof text, "%s: %s", function, what);
    report(instance, 15, VYO_EventIdInformation, 0, text); // held back while controlMutex is held
}

HandleTable<NetInstance>& netHandles() {
    static HandleTable<NetInstance> table(HandleTableRules{false, false});
    return table;
}

void publishInstance(NetInstance& instance) {
    netHandles().reserve(instance.handle(), instance);
    netHandles().publish(instance.handle());
}

} // namespace vyo::net
