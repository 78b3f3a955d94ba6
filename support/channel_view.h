// One channel of a frame as the accessors (VYOgetDistances, ...) hand it
// out: the library's buffer, not a copy. The tool and dds/ both read them.
#pragma once

#include <cstdint>

#include "vyo/vyo.h"

namespace vyo {

struct ChannelView {
    const void* data = nullptr;
    VYO_DataFormat dataFormat = 0;
    VYO_Unit unit = 0;
    uint16_t xRes = 0;
    uint16_t yRes = 0;
};

} // namespace vyo
