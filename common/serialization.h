// The serialized frame: a 27-byte little-endian header and one 24-byte record
// plus data per channel. The same bytes on every build.
//
// A frame with a host arrival time has a trailing block after its last
// channel: a 2-byte tag 0xB106, a 2-byte body length 8, then the host time
// stamp in 8 bytes (never 0: a frame without one has no block, so what
// reads back writes back to the same bytes). The format version stays 1: a reader that predates the block
// reads the frame whole and leaves the block unread (bytes after the last
// channel), and one that reads frames back to back stops at the block
// cleanly, its tag being no frame's magic number. Frames without a host time
// (all an application builds) serialize exactly as before.
#pragma once

#include <cstdint>

#include "vyo/vyo.h"

namespace vyo {

inline constexpr uint32_t serializedHeaderSize = 27;
inline constexpr uint32_t serializedChannelHeaderSize = 24;
inline constexpr uint16_t hostTimeBlockTag = 0xB106;
inline constexpr uint32_t hostTimeBlockSize = 12; // tag, length, 8-byte time stamp

// Total length, computed in 64 bits.
uint64_t serializedLength(const VYO_Frame& frame);

VYO_Status getSerializedLength(const VYO_Frame* frame, uint32_t* length);
VYO_Status serializeFrame(const VYO_Frame* frame, uint8_t* buffer, uint32_t* bufferLen);
VYO_Status deserializeFrame(VYO_Frame** frame, const uint8_t* buffer, uint32_t* bufferLen);

} // namespace vyo
