// zFactors text files. Whatever the text, the parser stays inside it, writes
// no more than the 19200 factors it is given room for, and answers one of its
// four results. Each number it takes must be the one the C scanner ("%f")
// reads from that line, wherever that value is an ordinary float.
//
// Input: [form][text]. Form 0 is the text as the file; forms 1 and 2 repeat
// the text block about as often as a file of 19200 lines needs, one time
// fewer, as often or one time more.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "usbframes/calibration.h"
#include "fuzz_checks.h"

namespace {

// The scanner and the parser agree on plain decimal text; the scanner's own
// extensions (inf, nan, hexadecimal) and values outside the ordinary float
// range are where they are allowed to differ.
void compareWithScanner(std::span<const char> line) {
    std::string text(line.begin(), line.end());
    for (char c : text)
        if (c == '\0' || c == 'i' || c == 'I' || c == 'n' || c == 'N' || c == 'x' || c == 'X') return;
    float scanned = 0.0f;
    const bool scannerReads = std::sscanf(text.c_str(), "%f", &scanned) == 1;
    float parsed = 0.0f;
    const bool parserReads = vyo::scanLeadingNumber(line, parsed);
    if (scannerReads && !std::isnormal(scanned) && scanned != 0.0f) return;
    if (scannerReads && std::fabs(scanned) > 1e37f) return;
    if (!scannerReads && parserReads) {
        std::fprintf(stderr, "parser took \"%s\" as %g, the scanner reads no number\n", text.c_str(), parsed);
        std::abort();
    }
    if (scannerReads && parserReads) FUZZ_CHECK(parsed == scanned);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const uint8_t form = data[0] % 4;
    std::vector<char> text(data + 1, data + size);
    if (form != 0 && !text.empty()) {
        std::size_t lines = 0;
        for (char c : text) lines += c == '\n';
        if (text.back() != '\n') ++lines;
        const std::size_t times = vyo::pixelCount / lines + (form == 1 ? 0 : form == 2 ? 1 : 2) - 1 + 1;
        if (times * text.size() > (8u << 20)) return 0;
        std::vector<char> block = text;
        if (block.back() != '\n') block.push_back('\n');
        text.clear();
        for (std::size_t i = 0; i < times; ++i) text.insert(text.end(), block.begin(), block.end());
    }
    vyo::fuzz::ExactCopy file(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    // One guard factor past the end shows a write beyond the 19200.
    std::vector<float> factors(vyo::pixelCount + 1, -3.0f);
    const int r = vyo::parseZFactors(
        std::span<const char>(reinterpret_cast<const char*>(file.data()), file.size()), factors.data());
    FUZZ_CHECK(r == vyo::zFactorsOk || r == vyo::zFactorsWrongCount || r == vyo::zFactorsNotANumber ||
               r == vyo::zFactorsOutOfMemory);
    FUZZ_CHECK(factors[vyo::pixelCount] == -3.0f);

    // Line by line against the scanner, for the first lines of a literal file.
    if (form == 0) {
        std::size_t at = 0;
        for (int n = 0; n < 64 && at < text.size(); ++n) {
            std::size_t end = at;
            while (end < text.size() && text[end] != '\n') ++end;
            compareWithScanner(std::span<const char>(text.data() + at, end - at));
            at = end + 1;
        }
    }
    return 0;
}
