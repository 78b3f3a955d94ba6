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

struct LiveInstances {
    std::mutex mutex;
    std::unordered_map<const NetInstance*, bool> closerActive; // open records -> a VYOclose works on it
};

LiveInstances& live() {
    static LiveInstances set;
    return set;
}

} // namespace

void publishInstance(NetInstance& instance) {
    std::lock_guard lock(live().mutex);
    live().closerActive.emplace(&instance, false);
}

NetInstance* claimForClose(VYO_Handle handle, VYO_Status& refusal) {
    NetInstance* instance = fromHandle(handle);
    std::lock_guard lock(live().mutex);
    auto it = live().closerActive.find(instance);
    if (it == live().closerActive.end()) {
        refusal = VYO_StatusInvalidParameter;
        return nullptr;
    }
    if (it->second) {
        refusal = VYO_StatusIllegalOperation;
        return nullptr;
    }
    it->second = true;
    return instance;
}

void releaseClose(NetInstance& instance) {
    std::lock_guard lock(live().mutex);
    auto it = live().closerActive.find(&instance);
    if (it != live().closerActive.end()) it->second = false;
}

void retireInstance(NetInstance& instance) {
    for (;;) {
        {
            // Entries pin the record under the set's lock, so a count of 0
            // seen under it stays 0 once the record is out of the set.
            std::lock_guard lock(live().mutex);
            if (handleUseCount(instance) == 0) {
                live().closerActive.erase(&instance);
                return;
            }
        }
        sleepMs(1);
    }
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
        if (live().closerActive.count(candidate) == 0) return;
        // Pinned even while closing, so the record outlives the trace below;
        // the closer waits for the pin to go.
        std::lock_guard count(candidate->handleMutex);
        ++candidate->handleUseCount;
    }
    instance_ = candidate;
    if (function_ != nullptr) traceCall(*instance_, function_, "incHandleUseCount");
    if (instance_->closing.load()) {
        decHandleUseCount(*instance_);
        status_ = VYO_StatusIllegalOperation;
        return;
    }
    status_ = VYO_StatusOk;
}

HandleEntry::~HandleEntry() {
    if (!entered()) return;
    if (function_ != nullptr) traceCall(*instance_, function_, "decHandleUseCount");
    decHandleUseCount(*instance_);
}

} // namespace vyo::net
