// The viewer's frame message: one frame as one binary WebSocket message, the
// channel arrays as the library hands them out, little-endian, behind a small
// header. The page reads it with typed arrays; the server reads it back to
// save the frame it shows.
//
// Layout (all fields little-endian):
//   0  "VYOF"                      magic
//   4  u16 version (1), u16 header size (32)
//   8  u32 frame counter
//  12  u32 time stamp
//  16  u16 width, u16 height       of the first channel (0 without channels)
//  20  u16 channel count, u16 flags (bit 0: Ethernet counter of 16 bits)
//  24  u32 sequence                the viewer's own count of frames taken
//  28  u32 reserved (0)
//  32  per channel, 24 bytes: u32 id, u32 data format, u32 unit,
//      u16 width, u16 height, u32 data offset, u32 data length
//  then the channel data, each array starting at a multiple of 8, so that
//  the page's typed arrays (and the server's own reads) are aligned.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image_output.h"
#include "vyo/vyo.h"

namespace vyo::tool {

inline constexpr uint32_t frameMessageHeaderSize = 32;
inline constexpr uint32_t frameMessageChannelSize = 24;

// Builds the message of a frame; `sequence` and `flags` go into the header.
std::vector<uint8_t> encodeFrameMessage(const VYO_Frame& frame, uint32_t sequence, uint16_t flags);

struct FrameMessageChannel {
    uint32_t id = 0;
    ChannelView view; // points into the message
};

struct FrameMessage {
    uint32_t frameCounter = 0, timeStamp = 0, sequence = 0;
    uint16_t width = 0, height = 0, flags = 0;
    std::vector<FrameMessageChannel> channels;
    // The first channel of that id, or nullopt.
    std::optional<ChannelView> channel(uint32_t id) const;
};

// Reads a message back; nullopt when it is not one this code wrote (bad
// magic, sizes that do not add up, data outside the message).
std::optional<FrameMessage> decodeFrameMessage(const std::vector<uint8_t>& message);

} // namespace vyo::tool
