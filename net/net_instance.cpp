#include "net_instance.h"

#include <cstdio>

#include "net_report.h"

namespace vyo::net {

VYO_Status incHandleUseCount(NetInstance& instance) {
    // Checked under the mutex that VYOclose reads the count under: once it
    // has seen 0 after setting closing, no entry can slip in.
    std::lock_guard lock(instance.handleMutex);
    if (instance.closing.load()) return VYO_StatusIllegalOperation;
    ++instance.handleUseCount;
    return VYO_StatusOk;
}

void decHandleUseCount(NetInstance& instance) {
    std::lock_guard lock(instance.handleMutex);
    --instance.handleUseCount;
}

uint32_t handleUseCount(NetInstance& instance) {
    std::lock_guard lock(instance.handleMutex);
    return instance.handleUseCount;
}

void traceCall(NetInstance& instance, const char* function, const char* what) {
    if (instance.info.verbosity < 15) return; // spare the formatting on every call
    char text[infoTextCapacity];
    std::snprintf(text, sizeof text, "%s: %s", function, what);
    report(instance, 15, VYO_EventIdInformation, 0, text); // held back while controlMutex is held
}

HandleEntry::HandleEntry(NetInstance& instance, const char* function) : instance_(instance), function_(function) {
    if (function_ != nullptr) traceCall(instance_, function_, "incHandleUseCount");
    status_ = incHandleUseCount(instance_);
}

HandleEntry::~HandleEntry() {
    if (!entered()) return;
    if (function_ != nullptr) traceCall(instance_, function_, "decHandleUseCount");
    decHandleUseCount(instance_);
}

} // namespace vyo::net
