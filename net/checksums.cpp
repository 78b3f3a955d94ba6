/*
 * Computes a 16-bit checksum with one table lookup per byte, and a 32-bit one through zlib or
 * libdeflate, as VYO_CRC32_ZLIB decides at compile time.
 */
#include "checksums.h"

#if defined(VYO_CRC32_ZLIB)
#include <zlib.h>
#else
#include <libdeflate.h>
#endif

#include <array>

namespace vyo::net {

namespace {

constexpr std::array<uint16_t, 256> makeCrc16Table() {
    std::array<uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t crc = static_cast<uint16_t>(i << 8);
        // For i = 1 seven shifts turn 0x0100 into 0x8000; the eighth pushes that bit out and XORs
        // in the polynomial, giving 0x1021.
        for (int bit = 0; bit < 8; ++bit) crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
        table[i] = crc;
    }
    return table;
}

constexpr std::array<uint16_t, 256> crc16Table = makeCrc16Table();
static_assert(crc16Table[1] == 0x1021 && crc16Table[255] == 0x1EF0, "the standard table of polynomial 0x1021");

} // namespace

uint16_t calcCrc16(const uint8_t* data, std::size_t length) {
    uint16_t crc = 0;
    // The high byte of crc and the data byte together pick the entry: a single byte 0x01 gives
    // 0x1021.
    for (std::size_t i = 0; i < length; ++i)
        crc = static_cast<uint16_t>((crc << 8) ^ crc16Table[((crc >> 8) ^ data[i]) & 0xFF]);
    return crc;
}

uint32_t calcCrc32(uint32_t crc, const uint8_t* data, std::size_t length) {
#if defined(VYO_CRC32_ZLIB)
    // zlib takes at most 4 GiB minus one per call.
    while (length > 0) {
        // Pieces of 1 GiB keep the length within uInt.
        const auto n = static_cast<uInt>(length > 0x40000000u ? 0x40000000u : length);
        crc = static_cast<uint32_t>(crc32(crc, data, n));
        data += n;
        length -= n;
    }
    return crc;
#else
    return libdeflate_crc32(crc, data, length);
#endif
}

uint32_t calcCrc32(const uint8_t* data, std::size_t length) { return calcCrc32(0, data, length); }

} // namespace vyo::net
