// What the frame side adds to a handle: the calibration steps of VYOopen, the
// default direction arrays every slot starts with, frame fetching and the
// capture thread. The transport calls these at fixed points of VYOopen and
// VYOclose.
#pragma once

#include "device_table.h"
#include "frame.h"
#include "usb_instance.h"
#include "vyo/vyo.h"

namespace vyo::usb {

// The built-in direction arrays (19200 floats each) a slot points at when it is filled.
DirectionArrays defaultDirectionArrays();

// VYOopen after the frame mode and the callbacks are set: the calibration
// file (custom direction arrays installed in the slot) and the wiggling
// upload. The status ends VYOopen when not VYO_StatusOk; the caller then
// releases the slot and the instance (and with it whatever was allocated).
VYO_Status installCalibration(UsbInstance& instance, const VYO_Config& config);

// VYOopen after register 56 and the filter registers: the zFactors file, or
// 19200 factors of 1.0 without one.
VYO_Status installZFactors(UsbInstance& instance, const VYO_Config& config);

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
