// The serialized frame: a 27-byte little-endian header and one 24-byte record
// plus data per channel. The same bytes on every build.
#pragma once

#include <cstdint>

#include "vyo/vyo.h"

namespace vyo {

inline constexpr uint32_t serializedHeaderSize = 27;
inline constexpr uint32_t serializedChannelHeaderSize = 24;

// Total length, computed in 64 bits.
uint64_t serializedLength(const VYO_Frame& frame);

VYO_Status getSerializedLength(const VYO_Frame* frame, uint32_t* length);
VYO_Status serializeFrame(const VYO_Frame* frame, uint8_t* buffer, uint32_t* bufferLen);
VYO_Status deserializeFrame(VYO_Frame** frame, const uint8_t* buffer, uint32_t* bufferLen);

} // namespace vyo
