/*
 * Decodes a binary calibration file into three float arrays, reads a text list of floats, and
 * expands a byte table into four-byte entries. The three paths share no state, and both parsers
 * write into buffers the caller owns. Text goes line by line from parseZFactors to
 * scanLeadingNumber, which finds where the number ends, converts it with from_chars and turns to
 * takeUnderflow when the result is out of range. The binary parser finishes its checks before it
 * writes, while the text parser stores as it goes, so a refused text can leave factors partly
 * overwritten.
 */
#include "calibration.h"

#include <charconv>
#include <cmath>
#include <cctype>

#include "common/byte_order.h"

namespace vyo {

VYO_Status parseCalibrationFile(std::span<const uint8_t> file, float* x, float* y, float* z) noexcept {
    // Must come first: the header reads below rely on this length. Longer files pass, and their
    // extra bytes are ignored.
    if (file.size() < calibFileMinBytes) return VYO_StatusInvalidParameter;
    const uint8_t* b = file.data();
    if (loadLe16(b + 0) != calibFirstMagic || loadLe16(b + 2) != calibSecondMagic || loadLe16(b + 4) != calibVersion ||
        loadLe16(b + 10) != imageColumns || loadLe16(b + 12) != imageRows)
        return VYO_StatusInvalidParameter;
    const uint16_t divisor = loadLe16(b + 16);
    // A divisor of 0 would make every component infinite or undefined.
    if (divisor == 0) return VYO_StatusInvalidParameter;
    const float d = static_cast<float>(divisor);
    const uint8_t* v = b + calibPixelOffset;
    for (std::size_t p = 0; p < pixelCount; ++p, v += 6) {
        // The cast to int16_t restores the sign: a stored 0xFF9C is 65436 unsigned but -100 here,
        // so a divisor of 200 gives -0.5.
        x[p] = static_cast<float>(static_cast<int16_t>(loadLe16(v))) / d;
        y[p] = static_cast<float>(static_cast<int16_t>(loadLe16(v + 2))) / d;
        z[p] = static_cast<float>(static_cast<int16_t>(loadLe16(v + 4))) / d;
    }
    return VYO_StatusOk;
}

namespace {

// A number too small for a float is read as the scanner reads it: rounded to
// the nearest float, 0 (with its sign) below the smallest one. A number too
// large stays refused.
bool takeUnderflow(const char* first, const char* last, float& value) noexcept {
    long double wide = 0.0L;
    const auto r = std::from_chars(first, last, wide, std::chars_format::general);
    if (r.ec == std::errc{}) {
        // from_chars reports the same error for too large and too small, so the size of the wide
        // value decides: 1e50 is refused, 1e-50 becomes 0.
        if (std::fabs(wide) >= 1.0L) return false;
        value = static_cast<float>(wide);
        return true;
    }
    if (r.ec != std::errc::result_out_of_range) return false;
    // Beyond even the wide type: the sign of the exponent tells which way.
    const char* e = first;
    while (e != last && *e != 'e' && *e != 'E') ++e;
    if (e == last || e + 1 == last || e[1] != '-') return false;
    value = *first == '-' ? -0.0f : 0.0f;
    return true;
}

} // namespace

bool scanLeadingNumber(std::span<const char> line, float& value) noexcept {
    std::size_t i = 0;
    const std::size_t n = line.size();
    auto digitAt = [&](std::size_t k) { return k < n && std::isdigit(static_cast<unsigned char>(line[k])) != 0; };
    while (i < n && std::isspace(static_cast<unsigned char>(line[i])) != 0) ++i;
    const std::size_t start = i;
    if (i < n && (line[i] == '+' || line[i] == '-')) ++i;
    std::size_t digits = 0;
    while (digitAt(i)) ++i, ++digits;
    if (i < n && line[i] == '.') {
        ++i;
        while (digitAt(i)) ++i, ++digits;
    }
    // Refuses a blank line, a lone sign or a lone point, and guarantees that line[start] exists
    // for the test below.
    if (digits == 0) return false;
    // An exponent counts only when digits follow it, as the scanner reads it.
    if (i < n && (line[i] == 'e' || line[i] == 'E')) {
        std::size_t e = i + 1;
        if (e < n && (line[e] == '+' || line[e] == '-')) ++e;
        if (digitAt(e)) {
            while (digitAt(e)) ++e;
            // Moves past the exponent only once it is complete, so "2e+" reads as 2.
            i = e;
        }
    }
    // from_chars takes no '+' and ignores the locale's decimal point.
    std::size_t from = start;
    if (line[from] == '+') ++from;
    const char* first = line.data() + from;
    const char* last = line.data() + i;
    const auto result = std::from_chars(first, last, value, std::chars_format::general);
    if (result.ec == std::errc::result_out_of_range && result.ptr == last) return takeUnderflow(first, last, value);
    return result.ec == std::errc{} && result.ptr == last;
}

ZFactorsResult parseZFactors(std::span<const char> text, float* factors) noexcept {
    std::size_t count = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = at;
        while (end < text.size() && text[end] != '\n') ++end;
        const std::span<const char> line = text.subspan(at, end - at);
        // Steps over the newline, so one that ends the text does not open an empty last line,
        // which would be refused as not a number.
        at = end < text.size() ? end + 1 : end;
        if (!line.empty() && line[0] == '#') continue;
        float value = 0.0f;
        if (!scanLeadingNumber(line, value)) return zFactorsNotANumber;
        // Tested before the store, so a surplus number never lands past the end of factors.
        if (count == pixelCount) return zFactorsWrongCount;
        factors[count++] = value;
    }
    return count == pixelCount ? zFactorsOk : zFactorsWrongCount;
}

std::vector<uint8_t> wigglingPayload(std::span<const uint8_t> table) {
    // Rounds up to whole groups of four: 5 table bytes give 8 entries, a payload of 32 bytes.
    const std::size_t padded = (table.size() + 3) / 4 * 4;
    std::vector<uint8_t> payload(padded * 4, 0);
    for (std::size_t i = 0; i < padded; ++i) {
        payload[4 * i] = i < table.size() ? table[i] : 0;
        // Byte 1 of the entry keeps the zero from the vector's fill. Index 300 is stored as 44, 1.
        payload[4 * i + 2] = static_cast<uint8_t>(i);
        payload[4 * i + 3] = static_cast<uint8_t>(i >> 8);
    }
    return payload;
}

} // namespace vyo
