// The Q410's raw transfer: one to four blocks, each a 512-byte header of
// big-endian words and a 160 x 120 image of little-endian 16-bit codes whose
// rows are stored last column first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/byte_order.h"

namespace vyo {

inline constexpr int imageRows = 120;
inline constexpr int imageColumns = 160;
inline constexpr std::size_t pixelCount = std::size_t{imageRows} * imageColumns;

inline constexpr std::size_t rawHeaderBytes = 512;
inline constexpr std::size_t rawImageBytes = pixelCount * 2;
inline constexpr std::size_t rawBlockBytes = rawHeaderBytes + rawImageBytes; // 38912
inline constexpr std::size_t maxRawBlocks = 4;
inline constexpr std::size_t maxRawTransferBytes = maxRawBlocks * rawBlockBytes;

// Header words the library reads.
enum RawWord : unsigned {
    rawWordFirmwareDate = 2,
    rawWordYRes = 4,
    rawWordXRes = 5,
    rawWordContentCode = 13,
    rawWordTemperature1 = 16,
    rawWordTemperature2 = 17,
    rawWordTemperature3 = 18,
    rawWordIntegrationTime = 97,
    rawWordModulationFrequency = 98,
    rawWordFrameCounter = 106,
    rawWordTimeStamp = 107,
};

// What a block's image holds (header word 13).
enum ContentCode : uint32_t {
    contentDistance = 1,
    contentAmplitude = 2,
    contentImage16 = 3,
    contentFlags = 4,
    contentPhase = 5,
};

using RawBytes = std::span<const uint8_t>;

// Blocks of a transfer whose length is a whole 1 to 4 blocks, else 0.
inline std::size_t rawBlockCount(std::size_t length) {
    if (length == 0 || length % rawBlockBytes != 0 || length / rawBlockBytes > maxRawBlocks) return 0;
    return length / rawBlockBytes;
}

// Word k of block b; the caller has checked the block lies inside raw.
inline uint32_t blockWord(RawBytes raw, std::size_t block, unsigned word) {
    return loadBe32(raw.data() + block * rawBlockBytes + 4u * word);
}

inline const uint8_t* blockImage(RawBytes raw, std::size_t block) {
    return raw.data() + block * rawBlockBytes + rawHeaderBytes;
}

} // namespace vyo
