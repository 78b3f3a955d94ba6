// Exported functions: the stream counters of a USB handle.
#include "usb_instance.h"

using namespace vyo;
using namespace vyo::usb;

namespace {

// A handle being closed is there but refused (as VYOgetFrame refuses it);
// any other value that names no open handle is not a handle at all.
VYO_Status notEntered(VYO_Handle handle) {
    return isClosing(handle) ? VYO_StatusIllegalOperation : VYO_StatusInvalidParameter;
}

} // namespace

extern "C" {

VYO_API VYO_Status VYO_CALL VYOgetStreamStatistics(VYO_Handle handle, VYO_StreamStatistics* statistics) {
    return guardedCall([&]() -> VYO_Status {
        if (handle == nullptr) return VYO_StatusInvalidParameter;
        if (VYO_Status s = checkStatisticsRecord(statistics); s != VYO_StatusOk) return s;
        InstanceLease lease = enterInstance(handle);
        if (!lease) return notEntered(handle);
        lease->stream.copyTo(*statistics);
        return VYO_StatusOk;
    });
}

VYO_API VYO_Status VYO_CALL VYOresetStreamStatistics(VYO_Handle handle) {
    return guardedCall([&]() -> VYO_Status {
        if (handle == nullptr) return VYO_StatusInvalidParameter;
        InstanceLease lease = enterInstance(handle);
        if (!lease) return notEntered(handle);
        lease->stream.reset();
        return VYO_StatusOk;
    });
}

} // extern "C"
