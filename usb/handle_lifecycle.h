// Opening and closing a handle: the bodies of VYOopen and VYOclose, also
// used by discovery.
#pragma once

#include "vyo/vyo.h"

namespace vyo::usb {

VYO_Status openHandle(const VYO_Config& config, VYO_Handle& handle);
VYO_Status closeHandle(VYO_Handle handle);

} // namespace vyo::usb
