// Test-only camera-side coding of frames and data datagrams, written apart
// from the library's decoder so that the two cannot share a mistake.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace vyo::test {

// Builds the big-endian byte strings that tests feed to the decoding side. encodeFrame fills a
// 64-byte header and appends the image bytes; splitFrame cuts a byte string into pieces and passes
// them to encodeDatagram, which puts a 32-byte header before the payload. Both encoders size their
// buffer first, because the put helpers write in place without a bounds check, and compute the
// checksum last, once the bytes it covers are final.
inline void putBe16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}
inline void putBe32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    putBe16(b, at, static_cast<uint16_t>(v >> 16));
    putBe16(b, at + 2, static_cast<uint16_t>(v));
}

// CRC-16/XMODEM bit by bit, straight from its definition.
inline uint16_t referenceCrc16(const uint8_t* p, size_t n) {
    uint32_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        for (int bit = 7; bit >= 0; --bit) {
            // Compares the bit about to leave the register with the next message bit; the
            // polynomial is applied when they differ. For the single byte 0x01, seven zero bits
            // leave 0 and the last bit gives 0x1021.
            bool top = ((crc >> 15) & 1) != (((p[i] >> bit) & 1) != 0);
            crc = (crc << 1) & 0xFFFF;
            if (top) crc ^= 0x1021;
        }
    }
    return static_cast<uint16_t>(crc);
}

struct FrameHeaderSpec {
    uint16_t version = 3;
    uint16_t width = 4;
    uint16_t height = 2;
    uint8_t imageCount = 0;
    uint16_t imageMode = 0;
    uint32_t timeStamp = 0x01020304;
    uint16_t frameCounter = 77;
    uint8_t temperature1 = 75, temperature2 = 255;
    // Packs 2, 5 and 9 into fields of 5, 5 and 6 bits: 4096 + 320 + 9 = 4425, or 0x1149.
    uint16_t firmware = (2 << 11) | (5 << 6) | 9;
    bool extension = false;
    uint16_t integrationTime = 0, modulationFrequency = 0;
    uint8_t temperature3 = 0;
    uint8_t has4096 = 0;
    uint16_t width4096 = 0, height4096 = 0;
    bool breakChecksum = false;
    bool checksumFFFF = false;
};

// 64-byte header followed by the images, as given.
inline std::vector<uint8_t> encodeFrame(const FrameHeaderSpec& s, const std::vector<uint8_t>& images) {
    std::vector<uint8_t> b(64, 0);
    putBe16(b, 0, 0xCAFE); // not read
    putBe16(b, 2, s.version);
    putBe16(b, 4, s.width);
    putBe16(b, 6, s.height);
    b[8] = s.imageCount;
    // Mode 1 gives 0x000D. The cast keeps 16 bits, so modes from 8192 up lose their high bits.
    putBe16(b, 10, static_cast<uint16_t>((s.imageMode << 3) | 0x5)); // low bits must be ignored
    putBe32(b, 12, s.timeStamp);
    putBe16(b, 16, s.frameCounter);
    b[26] = s.temperature1;
    b[27] = s.temperature2;
    putBe16(b, 28, s.firmware);
    if (s.extension) {
        b[30] = 0x33;
        b[31] = 0x31;
        putBe16(b, 32, s.integrationTime);
        putBe16(b, 34, s.modulationFrequency);
        b[36] = s.temperature3;
        b[37] = s.has4096;
        putBe16(b, 38, s.width4096);
        putBe16(b, 40, s.height4096);
    }
    // Covers bytes 2 to 61: the first two bytes and the checksum's own place at 62 stay outside. A
    // field written after this line would make the checksum wrong.
    uint16_t crc = referenceCrc16(b.data() + 2, 60);
    if (s.breakChecksum) crc ^= 1;
    // Comes after the flipped bit, so this flag wins when both are set.
    if (s.checksumFFFF) crc = 0xFFFF;
    putBe16(b, 62, crc);
    b.insert(b.end(), images.begin(), images.end());
    return b;
}

struct PacketSpec {
    uint16_t version = 1;
    uint16_t counter = 0;
    uint16_t index = 0;
    uint32_t frameSize = 0;
    bool skipCrc = false;
    bool breakCrc = false;
};

inline std::vector<uint8_t> encodeDatagram(const PacketSpec& s, const uint8_t* payload, size_t length) {
    std::vector<uint8_t> d(32 + length, 0);
    putBe16(d, 0, s.version);
    putBe16(d, 2, s.counter);
    putBe16(d, 4, s.index);
    putBe16(d, 6, static_cast<uint16_t>(length));
    putBe32(d, 8, s.frameSize);
    d[16] = 0xAA; // not read
    d[19] = s.skipCrc ? 0x01 : 0x00;
    d[20] = 0x55; // not read
    if (length != 0) std::memcpy(d.data() + 32, payload, length);
    // Bytes 12 to 15 are still zero here, so the CRC is taken with its own field counted as zero.
    uint32_t crc = static_cast<uint32_t>(crc32(0L, d.data(), static_cast<uInt>(d.size())));
    // A skipped CRC is also made wrong, so a datagram accepted with the flag set shows that the
    // check was really left out.
    if (s.breakCrc || s.skipCrc) crc ^= 0x00010000;
    putBe32(d, 12, crc);
    return d;
}

// A frame's bytes cut into datagrams of at most packetSize payload bytes.
inline std::vector<std::vector<uint8_t>> splitFrame(const std::vector<uint8_t>& frame, uint16_t counter,
                                                    size_t packetSize, bool skipCrc = false) {
    std::vector<std::vector<uint8_t>> out;
    // An empty frame gives no datagrams. packetSize must not be 0, or the position would never
    // advance.
    for (size_t at = 0, index = 0; at < frame.size(); at += packetSize, ++index) {
        size_t n = std::min(packetSize, frame.size() - at);
        PacketSpec p{.counter = counter, .index = static_cast<uint16_t>(index),
                     .frameSize = static_cast<uint32_t>(frame.size()), .skipCrc = skipCrc};
        out.push_back(encodeDatagram(p, frame.data() + at, n));
    }
    return out;
}

// Bytes whose value tells their position and the seed.
inline std::vector<uint8_t> patternBytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    // The i >> 8 term keeps blocks 256 bytes apart from being equal: with seed 1, byte 0 is 7 and
    // byte 256 is 8.
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 131u + seed * 7u + (i >> 8)) & 0xFF);
    return v;
}

} // namespace vyo::test
