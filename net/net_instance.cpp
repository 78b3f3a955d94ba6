#include "net_instance.h"

#include <cstdio>
#include <unordered_map>

#include "net_report.h"
#include "os_time.h"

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

namespace {

struct LiveRecord {
    bool handedOut = false;    // VYOopen has returned the handle
    bool closerActive = false; // a VYOclose works on it
};

struct LiveInstances {
    std::mutex mutex;
    std::unordered_map<const NetInstance*, LiveRecord> records;
};

LiveInstances& live() {
    static LiveInstances set;
    return set;
}

} // namespace

void publishInstance(NetInstance& instance) {
    std::lock_guard lock(live().mutex);
    live().records.emplace(&instance, LiveRecord{});
}

void handOutInstance(NetInstance& instance) {
    std::lock_guard lock(live().mutex);
    auto it = live().records.find(&instance);
    if (it != live().records.end()) it->second.handedOut = true;
}

NetInstance* claimForClose(VYO_Handle handle, VYO_Status& refusal) {
    NetInstance* instance = fromHandle(handle);
    std::lock_guard lock(live().mutex);
    auto it = live().records.find(instance);
    if (it == live().records.end()) {
        refusal = VYO_StatusInvalidParameter;
        return nullptr;
    }
    // Not yet handed out: the VYOopen still working on it (a callback of its
    // events closing the handle) would go on with a freed record.
    if (!it->second.handedOut || it->second.closerActive) {
        refusal = VYO_StatusIllegalOperation;
        return nullptr;
    }
    it->second.closerActive = true;
    return instance;
}

void releaseClose(NetInstance& instance) {
    std::lock_guard lock(live().mutex);
    auto it = live().records.find(&instance);
    if (it != live().records.end()) it->second.closerActive = false;
}

void retireInstance(NetInstance& instance) {
    // Also for an open that failed before anything set it: an entry tracing
    // now must be refused once its trace returns, not counted in.
    instance.closing = true;
    for (;;) {
        {
            // Entries pin the record under the set's lock, so a count of 0
            // seen under it stays 0 once the record is out of the set.
            std::lock_guard lock(live().mutex);
            if (handleUseCount(instance) == 0) {
                live().records.erase(&instance);
                break;
            }
        }
        sleepMs(1);
    }
    // Out of the set, no entry can start tracing on it any more; those still
    // tracing are refused (closing) once their callback returns.
    while (instance.tracingEntries.load() != 0) sleepMs(1);
}

HandleEntry::HandleEntry(NetInstance& instance, const char* function) : instance_(&instance), function_(function) {
    if (function_ != nullptr) traceCall(*instance_, function_, "incHandleUseCount");
    status_ = incHandleUseCount(*instance_);
}

HandleEntry::HandleEntry(VYO_Handle handle, const char* function) : function_(function) {
    if (handle == nullptr) return;
    NetInstance* candidate = fromHandle(handle);
    {
        std::lock_guard lock(live().mutex);
        if (live().records.count(candidate) == 0) return;
        // Kept alive for the trace below, which runs the application's
        // callback; VYOclose does not wait for this, its retirement does.
        candidate->tracingEntries.fetch_add(1);
    }
    if (function_ != nullptr) traceCall(*candidate, function_, "incHandleUseCount");
    // Counted only when not closing, so the count VYOclose waits for drops.
    status_ = incHandleUseCount(*candidate);
    if (status_ == VYO_StatusOk) instance_ = candidate;
    candidate->tracingEntries.fetch_sub(1); // the last touch of a refused record
}

HandleEntry::~HandleEntry() {
    if (!entered()) return;
    if (function_ != nullptr) traceCall(*instance_, function_, "decHandleUseCount");
    decHandleUseCount(*instance_);
}

} // namespace vyo::net
