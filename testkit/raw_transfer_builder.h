// Test-side maker of Q410 raw transfers, written from the transfer layout
// alone (it shares no code with the library): blocks of a 512-byte header of
// big-endian words and an image of little-endian codes whose rows run from the
// last column to the first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace vyo::test {

constexpr int rows = 120;
constexpr int columns = 160;
constexpr std::size_t pixels = 19200;
constexpr std::size_t blockBytes = 38912;

class RawTransfer {
public:
    // A block with the content code and plausible header words.
    std::size_t addBlock(uint32_t contentCode) {
        const std::size_t b = blocks();
        bytes_.resize(bytes_.size() + blockBytes, 0);
        setWord(b, 2, 0x16072014);  // firmware date
        setWord(b, 4, rows);
        setWord(b, 5, columns);
        setWord(b, 13, contentCode);
        setWord(b, 97, 1200);       // integration time
        setWord(b, 98, 20000000);   // modulation frequency
        setWord(b, 106, 7);
        setWord(b, 107, 100);
        return b;
    }

    std::size_t blocks() const { return bytes_.size() / blockBytes; }

    void setWord(std::size_t block, unsigned word, uint32_t v) {
        uint8_t* p = bytes_.data() + block * blockBytes + 4 * word;
        p[0] = uint8_t(v >> 24);
        p[1] = uint8_t(v >> 16);
        p[2] = uint8_t(v >> 8);
        p[3] = uint8_t(v);
    }

    // Code of output pixel (row, column).
    void setCode(std::size_t block, int row, int column, uint16_t code) {
        uint8_t* p = bytes_.data() + block * blockBytes + 512 + 2 * (row * columns + (columns - 1 - column));
        p[0] = uint8_t(code);
        p[1] = uint8_t(code >> 8);
    }

    void fill(std::size_t block, const std::function<uint16_t(int, int)>& code) {
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < columns; ++c) setCode(block, r, c, code(r, c));
    }

    std::vector<uint8_t>& bytes() { return bytes_; }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

// A code pattern that differs per pixel and per block, so a mirrored, shifted
// or wrong block shows.
inline uint16_t patternCode(std::size_t block, int r, int c) {
    return static_cast<uint16_t>((block + 1) * 7919u + unsigned(r) * 160u + unsigned(c) * 3u);
}

} // namespace vyo::test
