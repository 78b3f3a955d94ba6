// Exported function: the oldest queued frame of an Ethernet handle.
#include "common/api_boundary.h"
#include "frame_queue.h"
#include "net_instance.h"

using namespace vyo;
using namespace vyo::net;

extern "C" VYO_API VYO_Status VYO_CALL VYOgetFrame(VYO_Handle handle, VYO_Frame** frame, uint32_t timeout) {
    if (frame == nullptr) return VYO_StatusInvalidParameter;
    return enterApi(handle, "VYOgetFrame", [&](NetInstance& instance) -> VYO_Status {
        if (!instance.frameQueue.enabled()) {
            reportInfoEvent(instance.info, 1, VYO_EventIdGenericError, 0, "VYOgetFrame(): Queueing must be enabled");
            return VYO_StatusRuntimeError;
        }
        // A wait also ends when the handle starts closing, so VYOclose does
        // not have to wait out a caller that waits without limit.
        VYO_Frame* taken = instance.frameQueue.take(timeout, instance.closing);
        *frame = taken;
        if (taken != nullptr) return VYO_StatusOk;
        return instance.closing.load() ? VYO_StatusIllegalOperation : VYO_StatusTimeOut;
    });
}
