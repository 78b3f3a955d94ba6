// The two checksums of the Ethernet protocols.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vyo::net {

// CRC-16/XMODEM (polynomial 0x1021, initial 0, no final XOR), table-driven.
uint16_t calcCrc16(const uint8_t* data, std::size_t length);

// The CRC-32 of IEEE 802.3; the data stream checks every datagram with it.
uint32_t calcCrc32(const uint8_t* data, std::size_t length);
// Continues a CRC-32 over further bytes (start with crc 0).
uint32_t calcCrc32(uint32_t crc, const uint8_t* data, std::size_t length);

} // namespace vyo::net
