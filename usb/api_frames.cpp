// Exported function: one frame from the camera. Frame acquisition is not
// built yet, so no frame can be fetched.
#include "vyo/vyo.h"

extern "C" VYO_API VYO_Status VYO_CALL VYOgetFrame(VYO_Handle, VYO_Frame** frame, uint32_t) {
    if (frame != nullptr) *frame = nullptr;
    return VYO_StatusNotSupported;
}
