// Assembled frame bytes (64-byte header and images) into a VYO_Frame.
#pragma once

#include <cstdint>
#include <span>

#include "vyo/vyo.h"

namespace vyo::net {

inline constexpr std::size_t frameHeaderSize = 64;

// The channel identifier, data format and unit that image position
// `position` carries in `imageMode`, as the camera sends it (before the axis
// conversion). extension4096 says whether header byte 37 announced the
// channel-4096 image of modes 2 and 12.
struct ImageSlot {
    VYO_ChannelId id;
    VYO_DataFormat dataFormat;
    VYO_Unit unit;
};
ImageSlot imageSlot(uint32_t imageMode, uint32_t position, bool extension4096);

// On success *frame receives a new frame owned by the caller; on failure it
// is null and nothing is left allocated. Never reads beyond bytes.size():
// a short header or images past the end give VYO_StatusUnexpectedDataFormat.
VYO_Status decodeFrame(std::span<const uint8_t> bytes, VYO_Frame** frame);

} // namespace vyo::net
