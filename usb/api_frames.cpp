// Exported function: one frame from the camera, polled until it comes or the
// time-out passes.
#include "common/api_boundary.h"
#include "capture.h"
#include "common/os_time.h"

using namespace vyo;
using namespace vyo::usb;

extern "C" VYO_API VYO_Status VYO_CALL VYOgetFrame(VYO_Handle handle, VYO_Frame** frame, uint32_t timeoutMs) {
    if (frame == nullptr) return VYO_StatusInvalidParameter;
    *frame = nullptr;
    return guardedCall([&]() -> VYO_Status {
        const uint32_t t0 = tickMs();
        bool entered = false;
        for (;;) {
            VYO_Status status = VYO_StatusInvalidParameter;
            {
                // Held per attempt only, so VYOclose need not wait for the time-out.
                InstanceLease lease = enterInstance(handle);
                // A handle closing or closed under this wait ends it at once:
                // polling on would outlive VYOclose, and from a frame callback
                // it would hold up the close that joins the callback's thread.
                if (!lease && (entered || isClosing(handle))) return VYO_StatusIllegalOperation;
                if (lease) {
                    entered = true;
                    FramePtr f;
                    status = acquireFrame(*lease, f);
                    if (status == VYO_StatusOk) {
                        *frame = f.release();
                        return status;
                    }
                }
            }
            // At least one attempt, also with a time-out of 0. Elapsed time is
            // compared, not deadlines, so time-outs of 2^31 ms and more (up to
            // "forever", 0xFFFFFFFF) wait instead of ending at once.
            sleepMs(5);
            if (tickElapsed(t0, tickMs()) >= timeoutMs) return status;
        }
    });
}
