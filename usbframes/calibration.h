// The calibration data of the Q410 in the forms the files give it: direction
// arrays from a calibration file, Z factors from a zFactors text file, and
// the wiggling table as the camera expects it uploaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "raw_format.h"
#include "vyo/vyo.h"

namespace vyo {

// Calibration file layout (little-endian).
inline constexpr uint16_t calibFirstMagic = 0xF011;
inline constexpr uint16_t calibSecondMagic = 0xB1AD;
inline constexpr uint16_t calibVersion = 1;
inline constexpr std::size_t calibPixelOffset = 50;
inline constexpr std::size_t calibFileMinBytes = calibPixelOffset + pixelCount * 6; // 115250

// Fills x, y and z (pixelCount floats each) from a calibration file's bytes.
// VYO_StatusInvalidParameter for a wrong magic, version or size, a file too
// short to hold every pixel, or a divisor of 0; nothing outside file is read.
VYO_Status parseCalibrationFile(std::span<const uint8_t> file, float* x, float* y, float* z) noexcept;

// Results of reading a zFactors file (their numbers appear in reports).
enum ZFactorsResult : int {
    zFactorsOk = 0,
    zFactorsWrongCount = -1,  // not exactly one factor per pixel (or no file to read)
    zFactorsNotANumber = -16, // a line that does not begin with a number
    zFactorsOutOfMemory = -17,
};

// Reads exactly pixelCount factors from the text of a zFactors file into
// factors (which must hold pixelCount). Lines starting with '#' are comments;
// every other line must begin with a decimal number, and whatever follows it
// on the line is ignored, however long the line.
ZFactorsResult parseZFactors(std::span<const char> text, float* factors) noexcept;

// The number a zFactors line begins with ("%f" style: white space, a sign,
// digits with an optional point, an optional exponent; no inf, nan or hex).
// False when the line does not begin with one.
bool scanLeadingNumber(std::span<const char> line, float& value) noexcept;

// The upload payload of a wiggling table: each byte of the table, padded with
// zeros to a multiple of 4, as the entry {byte, 0, index low, index high}.
std::vector<uint8_t> wigglingPayload(std::span<const uint8_t> table);

} // namespace vyo
