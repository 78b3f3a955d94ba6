#include "frame_decoder.h"

#include <algorithm>
#include <cstring>

#include "common/byte_order.h"
#include "checksums.h"
#include "common/frame.h"

namespace vyo::net {

namespace {

constexpr uint16_t frameHeaderVersion = 3;
constexpr uint8_t extensionMark[2] = {0x33, 0x31};

// Rows of the image-mode table, positions 0 to 3.
using ModeRow = ImageSlot[4];
// Each entry holds channel id, data format and unit. The order within a row is the order of the
// images in the received bytes.
constexpr ModeRow mode0{{1, 0x12, 3}, {2, 0x12, 0}, {32, 0x12, 4}, {2, 0x12, 0}};
constexpr ModeRow mode2{{1, 0x12, 3}, {2, 0x12, 0}, {4096, 0x42, 0}, {0, 0, 0}};
constexpr ModeRow mode3{{4, 0x22, 3}, {8, 0x22, 3}, {16, 0x22, 3}, {2, 0x12, 0}};
constexpr ModeRow mode5{{4, 0x22, 3}, {8, 0x22, 3}, {16, 0x22, 3}, {64, 0x12, 0}};
constexpr ModeRow mode6{{1, 0x12, 3}, {4096, 0x12, 0}, {512, 0x12, 0}, {1024, 0x12, 0}};
constexpr ModeRow mode7{{128, 0x12, 0}, {256, 0x12, 0}, {512, 0x12, 0}, {1024, 0x12, 0}};
constexpr ModeRow mode8{{1024, 0x12, 0}, {512, 0x12, 0}, {256, 0x12, 0}, {128, 0x12, 0}};
constexpr ModeRow mode9{{1, 0x12, 3}, {4, 0x22, 3}, {8, 0x22, 3}, {16, 0x22, 3}};
constexpr ModeRow mode10{{4, 0x22, 3}, {2, 0x12, 0}, {2048, 0x12, 0}, {2048, 0x12, 0}};
constexpr ModeRow mode11{{2048, 0x12, 0}, {2048, 0x12, 0}, {2048, 0x12, 0}, {2048, 0x12, 0}};
constexpr ModeRow mode13{{1, 0x12, 0}, {2, 0x12, 0}, {32, 0x12, 0}, {2, 0x12, 0}};
// Indexed by image mode, 0 to 13. Modes 0 and 1, 2 and 12, and 3 and 4 share a row, so a change to
// such a row affects both.
constexpr const ModeRow* modeTable[14] = {&mode0, &mode0, &mode2, &mode3, &mode3, &mode5,  &mode6,
                                          &mode7, &mode8, &mode9, &mode10, &mode11, &mode2, &mode13};

// 255 is passed through as it is; other values are shifted by 50, so 75 becomes 25.0 and 0 becomes
// -50.0.
float coded(uint8_t v) { return v == 255 ? 255.0f : static_cast<float>(v) - 50.0f; }

// The camera's coordinate images in the interface's axes: its 4 is our Z,
// its 8 our X and its 16 our Y, the last two with the opposite sign.
VYO_ChannelId convertedId(VYO_ChannelId cameraId) {
    switch (cameraId) {
    case 4: return VYO_ChannelIdZ;
    case 8: return VYO_ChannelIdX;
    case 16: return VYO_ChannelIdY;
    default: return cameraId;
    }
}

// Two's complement negation of native 16-bit pixels: -32768 stays -32768.
// Eight pixels at a time (the same pass as the copy); the rest one by one.
void copyNegated(uint8_t* to, const uint8_t* from, uint64_t bytes) {
    using Pixels = uint16_t __attribute__((vector_size(16)));
    uint64_t i = 0;
    for (; i + sizeof(Pixels) <= bytes; i += sizeof(Pixels)) {
        Pixels v;
        // memcpy lets both buffers have any alignment.
        std::memcpy(&v, from + i, sizeof v);
        v = -v;
        std::memcpy(to + i, &v, sizeof v);
    }
    // Takes the pixels that do not fill a block: of 20 bytes, 16 go through the loop above and two
    // pixels through this one. A single odd byte at the end would not be copied.
    for (; i + 1 < bytes; i += 2) {
        uint16_t v;
        std::memcpy(&v, from + i, 2);
        // The subtraction wraps and is cut back to 16 bits: 1 becomes 0xFFFF, which is -1 as a
        // signed pixel.
        v = static_cast<uint16_t>(0u - v);
        std::memcpy(to + i, &v, 2);
    }
}

struct Header {
    uint16_t width, height;
    uint8_t channelCount;
    uint32_t imageMode;
    bool extension;
    uint16_t integrationTime, modulationFrequency;
    bool has4096;
    uint16_t width4096, height4096;
};

Header readHeader(const uint8_t* h) {
    // Without the extension mark the extension fields keep these zeros, and has4096 stays false.
    Header r{};
    r.width = loadBe16(h + 4);
    r.height = loadBe16(h + 6);
    r.channelCount = h[8];
    // The low three bits are not part of the mode: 0x0048 gives mode 9.
    r.imageMode = loadBe16(h + 10) >> 3;
    r.extension = h[30] == extensionMark[0] && h[31] == extensionMark[1];
    if (r.extension) {
        r.integrationTime = loadBe16(h + 32);
        r.modulationFrequency = loadBe16(h + 34);
        r.has4096 = h[37] == 1;
        r.width4096 = loadBe16(h + 38);
        r.height4096 = loadBe16(h + 40);
    }
    return r;
}

void fillFrameHeader(VYO_Frame& f, const uint8_t* h, bool extension) {
    const uint16_t firmware = loadBe16(h + 28);
    f.firmwareVersionMajor = static_cast<uint8_t>(firmware >> 11);
    f.firmwareVersionMinor = static_cast<uint8_t>((firmware >> 6) & 0x1F);
    // Five bits here, six in the device information (device_info.cpp): the
    // two records read the same word differently, and each keeps its own.
    f.firmwareVersionNonFunc = static_cast<uint8_t>(firmware & 0x1F);
    f.temperature1 = coded(h[26]);
    f.temperature2 = coded(h[27]);
    f.temperature3 = extension ? coded(h[36]) : 0.0f;
    f.frameCounter = loadBe16(h + 16);
    f.timeStamp = loadBe32(h + 12);
}

// Puts X, Y, Z in that order: (a, b, c) becomes (b, c, a) from `first` on.
void rotateLeft(VYO_Frame& f, unsigned first) {
    // Touches three channels from first on, so the frame must have at least first + 3 of them.
    std::rotate(f.channels + first, f.channels + first + 1, f.channels + first + 3);
}

} // namespace

ImageSlot imageSlot(uint32_t imageMode, uint32_t position, bool extension4096) {
    // An unknown mode or a position past the fourth is not an error: decodeFrame goes on with this
    // zero slot.
    if (imageMode >= std::size(modeTable) || position >= 4) return {0, 0, 0};
    ImageSlot s = (*modeTable[imageMode])[position];
    // s is a copy, so the table keeps its format. Among the rows only the third position of modes
    // 2 and 12 has this pair; the 0x12 entry of mode 6 stays as it is.
    if (s.id == VYO_ChannelIdAux4096 && s.dataFormat == 0x42 && !extension4096) s.dataFormat = 0;
    return s;
}

VYO_Status decodeFrame(std::span<const uint8_t> bytes, VYO_Frame** frame) {
    *frame = nullptr;
    if (bytes.size() < frameHeaderSize) return VYO_StatusUnexpectedDataFormat;
    const uint8_t* h = bytes.data();
    if (loadBe16(h + 2) != frameHeaderVersion) return VYO_StatusInvalidProtocolVersion;
    const uint16_t checksum = loadBe16(h + 62);
    // The checksum covers bytes 2 to 61. A stored 0xFFFF is refused even if the calculation gives
    // the same value.
    if (checksum == 0xFFFF || checksum != calcCrc16(h + 2, 60)) return VYO_StatusProtocolViolation;

    const Header hd = readHeader(h);
    FramePtr f(allocFrame(hd.channelCount));
    if (!f) return VYO_StatusOutOfMemory;
    fillFrameHeader(*f, h, hd.extension);

    uint64_t offset = frameHeaderSize;
    for (unsigned i = 0; i < hd.channelCount; ++i) {
        const ImageSlot s = imageSlot(hd.imageMode, i, hd.has4096);
        const bool aux = s.id == VYO_ChannelIdAux4096;
        const uint16_t xRes = aux ? hd.width4096 : hd.width;
        const uint16_t yRes = aux ? hd.height4096 : hd.height;
        const uint64_t size = channelDataSize(xRes, yRes, s.dataFormat);
        // offset never passes the end, because each size is checked against what is left before it
        // is added. The subtraction therefore cannot wrap.
        if (size > bytes.size() - offset) return VYO_StatusUnexpectedDataFormat;
        const VYO_ChannelId id = convertedId(s.id);
        VYO_Channel* c = allocChannel(id, xRes, yRes, s.dataFormat, s.unit);
        if (c == nullptr) return VYO_StatusOutOfMemory;
        // Stored at once, so the channel belongs to the frame when a later one fails and the
        // function returns early.
        f->channels[i] = c;
        c->integrationTime = hd.integrationTime;
        c->modulationFrequency = hd.modulationFrequency;
        // Compares the converted id: the camera's 8 and 16 are negated, its 4 is copied unchanged.
        if (id == VYO_ChannelIdX || id == VYO_ChannelIdY) {
            copyNegated(c->data, h + offset, size);
        } else if (size != 0) {
            std::memcpy(c->data, h + offset, size);
        }
        offset += size;
    }
    // Done after the loop, because the bytes had to be read in table order. Modes 3 to 5 arrive as
    // Z, X, Y; mode 9 has another image in front, so its rotation starts at 1.
    if ((hd.imageMode == 3 || hd.imageMode == 4 || hd.imageMode == 5) && hd.channelCount >= 3) rotateLeft(*f, 0);
    if (hd.imageMode == 9 && hd.channelCount >= 4) rotateLeft(*f, 1);
    *frame = f.release();
    return VYO_StatusOk;
}

} // namespace vyo::net
