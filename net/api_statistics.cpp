// Exported functions: the stream counters of an Ethernet handle.
#include "common/api_boundary.h"
#include "net_instance.h"

using namespace vyo;
using namespace vyo::net;

extern "C" {

// Copies or resets the stream counters kept in a handle's instance. Reading tests the handle for
// null first, then the caller's record, and enters the handle last, so copyTo runs only on a
// record that checkStatisticsRecord accepted.
VYO_API VYO_Status VYO_CALL VYOgetStreamStatistics(VYO_Handle handle, VYO_StreamStatistics* statistics) {
    return guardedCall([&]() -> VYO_Status {
        if (handle == nullptr) return VYO_StatusInvalidParameter;
        if (VYO_Status s = checkStatisticsRecord(statistics); s != VYO_StatusOk) return s;
        return enterApi(handle, "VYOgetStreamStatistics", [&](NetInstance& instance) {
            instance.stream.copyTo(*statistics);
            return VYO_StatusOk;
        });
    });
}

// Takes no record, so there is nothing to check before entering the handle.
VYO_API VYO_Status VYO_CALL VYOresetStreamStatistics(VYO_Handle handle) {
    return enterApi(handle, "VYOresetStreamStatistics", [&](NetInstance& instance) {
        instance.stream.reset();
        return VYO_StatusOk;
    });
}

} // extern "C"
