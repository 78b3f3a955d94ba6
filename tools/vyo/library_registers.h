// The library registers of VyoUsb that the tool reads and writes through
// VYOreadRegister and VYOwriteRegister (the header documents them by number;
// no public header names them).
#pragma once

#include <cstdint>

namespace vyo::tool {

inline constexpr uint32_t usbFilterEnabledRegister = 480; // the distance filter, 0 off
inline constexpr uint32_t usbFilterWindowRegister = 486;  // its window: 3, 5 or 7

} // namespace vyo::tool
