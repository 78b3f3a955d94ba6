// What the frame side adds to a handle: frame fetching and the capture
// thread. The transport calls these at fixed points of VYOopen and VYOclose.
#pragma once

#include "common/frame.h"
#include "usb_instance.h"
#include "vyo/vyo.h"

namespace vyo::usb {

// One attempt to fetch a transfer from the camera and turn it into a frame.
// The settings (frame mode, filter, direction arrays) are read once, so a
// change applies from the next call. The register-3 read and the data read
// are one exchange, so concurrent calls never take each other's data.
VYO_Status acquireFrame(UsbInstance& instance, FramePtr& frame);

// VYOopen, last step, only when frameArrived or frameArrivedEx is set (both
// already copied into the instance). A failure ends VYOopen.
VYO_Status startCapture(UsbInstance& instance);

// VYOclose, before the slot is released: sets stopCapture and joins the
// thread if there is one. Not VYO_StatusOk: the close fails and nothing is freed.
VYO_Status stopCapture(UsbInstance& instance);

} // namespace vyo::usb
