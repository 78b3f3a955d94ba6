/*
 * Turns a frame into one little-endian byte record and back. Writing checks the frame's pointers
 * and its whole length first, so a buffer that is too small is left untouched. Reading walks the
 * same layout with a running offset and builds a new frame, which reaches the caller only once
 * everything has been parsed. In both directions bufferLen brings in the buffer's size and, on
 * success only, takes back the number of bytes written or read.
 */
#include "serialization.h"

#include <cmath>
#include <cstring>

#include "byte_order.h"
#include "frame.h"

namespace vyo {

namespace {

constexpr uint16_t magic = 0xB105;
constexpr uint8_t formatVersion = 1;

// Truncated toward zero as a 64-bit integer, low 32 bits kept; values with no
// 64-bit form (NaN, huge) store 0.
uint32_t temperatureBits(float t) {
    // As a float the limit is exactly 2^63, the first value int64_t cannot hold, while -2^63 still
    // fits: hence >= on one side and < on the other. Converting a value outside that range would
    // be undefined.
    if (!std::isfinite(t) || t >= 9.2233720368547758e18f || t < -9.2233720368547758e18f) return 0;
    // For example -3.7 is cut to -3 and stored as 0xFFFFFFFD, which temperatureFromBits reads back
    // as -3.0.
    return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(t)));
}

// Read back as a signed number, so negative temperatures survive.
float temperatureFromBits(uint32_t bits) { return static_cast<float>(static_cast<int32_t>(bits)); }

// Returns the position just past the channel's data, where the next channel or the host time block
// begins. It checks no space itself: serializeFrame has compared the total length with the buffer
// before.
uint8_t* putChannel(uint8_t* p, const VYO_Channel& c) {
    storeLe32(p + 0, static_cast<uint32_t>(c.id));
    storeLe16(p + 4, c.xRes);
    storeLe16(p + 6, c.yRes);
    storeLe32(p + 8, static_cast<uint32_t>(c.dataFormat));
    storeLe32(p + 12, static_cast<uint32_t>(c.unit));
    storeLe32(p + 16, c.integrationTime);
    storeLe32(p + 20, c.modulationFrequency);
    p += serializedChannelHeaderSize;
    auto n = static_cast<std::size_t>(channelDataSize(c));
    if (n != 0) std::memcpy(p, c.data, n);
    return p + n;
}

// Has to pass before serializedLength or putChannel runs, since both dereference each channel
// pointer.
bool validFrame(const VYO_Frame& frame) {
    if (frame.channelCount != 0 && frame.channels == nullptr) return false;
    for (unsigned i = 0; i < frame.channelCount; ++i)
        if (frame.channels[i] == nullptr) return false;
    return true;
}

} // namespace

// A frame without channels takes 27 bytes, or 27 + 12 = 39 with a host time stamp.
uint64_t serializedLength(const VYO_Frame& frame) {
    uint64_t total = serializedHeaderSize + (frame.hostTimeStamp != 0 ? hostTimeBlockSize : 0);
    for (unsigned i = 0; i < frame.channelCount; ++i)
        total += serializedChannelHeaderSize + channelDataSize(*frame.channels[i]);
    return total;
}

VYO_Status getSerializedLength(const VYO_Frame* frame, uint32_t* length) {
    if (frame == nullptr || length == nullptr || !validFrame(*frame)) return VYO_StatusInvalidParameter;
    uint64_t total = serializedLength(*frame);
    // The length field is 32 bits wide; a longer frame has no serialized form.
    if (total > UINT32_MAX) return VYO_StatusOutOfMemory;
    *length = static_cast<uint32_t>(total);
    return VYO_StatusOk;
}

VYO_Status serializeFrame(const VYO_Frame* frame, uint8_t* buffer, uint32_t* bufferLen) {
    if (frame == nullptr || buffer == nullptr || bufferLen == nullptr || !validFrame(*frame))
        return VYO_StatusInvalidParameter;
    uint64_t total = serializedLength(*frame);
    // A short buffer gets the same status as a frame too long for 32 bits. bufferLen keeps its
    // value here; getSerializedLength tells the size needed.
    if (total > UINT32_MAX || total > *bufferLen) return VYO_StatusOutOfMemory;
    uint8_t* p = buffer;
    storeLe16(p + 0, magic);
    p[2] = formatVersion;
    p[3] = frame->firmwareVersionNonFunc;
    p[4] = frame->firmwareVersionMinor;
    p[5] = frame->firmwareVersionMajor;
    storeLe32(p + 6, temperatureBits(frame->temperature1));
    storeLe32(p + 10, temperatureBits(frame->temperature2));
    storeLe32(p + 14, temperatureBits(frame->temperature3));
    storeLe32(p + 18, frame->frameCounter);
    storeLe32(p + 22, frame->timeStamp);
    p[26] = frame->channelCount;
    p += serializedHeaderSize;
    for (unsigned i = 0; i < frame->channelCount; ++i) p = putChannel(p, *frame->channels[i]);
    if (frame->hostTimeStamp != 0) {
        storeLe16(p + 0, hostTimeBlockTag);
        // The length counts only what follows the tag and the length field: 12 - 4 = 8.
        storeLe16(p + 2, static_cast<uint16_t>(hostTimeBlockSize - 4));
        storeLe32(p + 4, static_cast<uint32_t>(frame->hostTimeStamp));
        storeLe32(p + 8, static_cast<uint32_t>(frame->hostTimeStamp >> 32));
    }
    *bufferLen = static_cast<uint32_t>(total);
    return VYO_StatusOk;
}

// Bytes after the frame are allowed: bufferLen then says where they start, so a caller can read
// the next frame from there. Once the arguments have passed the null check, a failure leaves
// *frame null.
VYO_Status deserializeFrame(VYO_Frame** frame, const uint8_t* buffer, uint32_t* bufferLen) {
    if (frame == nullptr || buffer == nullptr || bufferLen == nullptr) return VYO_StatusInvalidParameter;
    *frame = nullptr;
    const uint32_t available = *bufferLen;
    // A frame without channels is exactly the header long and must read back.
    if (available < serializedHeaderSize) return VYO_StatusRuntimeError;
    if (loadLe16(buffer) != magic || buffer[2] != formatVersion) return VYO_StatusInvalidParameter;

    FramePtr made(allocFrame(buffer[26]));
    if (!made) return VYO_StatusOutOfMemory;
    made->firmwareVersionNonFunc = buffer[3];
    made->firmwareVersionMinor = buffer[4];
    made->firmwareVersionMajor = buffer[5];
    made->temperature1 = temperatureFromBits(loadLe32(buffer + 6));
    made->temperature2 = temperatureFromBits(loadLe32(buffer + 10));
    made->temperature3 = temperatureFromBits(loadLe32(buffer + 14));
    made->frameCounter = loadLe32(buffer + 18);
    made->timeStamp = loadLe32(buffer + 22);

    uint64_t offset = serializedHeaderSize;
    for (unsigned i = 0; i < made->channelCount; ++i) {
        // The offset never exceeds the available bytes, so this unsigned subtraction cannot wrap.
        // With 50 bytes available and the offset at 27, 23 are left, one short of a channel
        // header.
        if (available - offset < serializedChannelHeaderSize) return VYO_StatusRuntimeError;
        const uint8_t* r = buffer + offset;
        auto id = static_cast<VYO_ChannelId>(loadLe32(r + 0));
        uint16_t xRes = loadLe16(r + 4);
        uint16_t yRes = loadLe16(r + 6);
        auto format = static_cast<VYO_DataFormat>(loadLe32(r + 8));
        auto unit = static_cast<VYO_Unit>(loadLe32(r + 12));
        // The record holds no data length; it follows from the resolution and format, by the same
        // rule the writer uses.
        uint64_t n = channelDataSize(xRes, yRes, format);
        offset += serializedChannelHeaderSize;
        // Checked before allocChannel, so a header announcing more data than the input holds
        // allocates nothing for that channel.
        if (available - offset < n) return VYO_StatusRuntimeError;
        VYO_Channel* c = allocChannel(id, xRes, yRes, format, unit);
        if (c == nullptr) return VYO_StatusOutOfMemory;
        c->integrationTime = loadLe32(r + 16);
        c->modulationFrequency = loadLe32(r + 20);
        if (n != 0) std::memcpy(c->data, buffer + offset, static_cast<std::size_t>(n));
        // No return lies between the allocation and this line, so the channel is never left
        // without an owner.
        made->channels[i] = c;
        offset += n;
    }
    // The host time block, when the bytes after the channels begin with its
    // tag. One cut short is refused as a channel cut short is (the input
    // ends early); one of another length or holding 0 is no block we write.
    if (available - offset >= 2 && loadLe16(buffer + offset) == hostTimeBlockTag) {
        // Must come before the reads below, which take all 12 bytes of the block.
        if (available - offset < hostTimeBlockSize) return VYO_StatusRuntimeError;
        const uint8_t* b = buffer + offset + 4;
        made->hostTimeStamp = uint64_t{loadLe32(b)} | (uint64_t{loadLe32(b + 4)} << 32);
        if (loadLe16(buffer + offset + 2) != hostTimeBlockSize - 4 || made->hostTimeStamp == 0)
            return VYO_StatusInvalidParameter;
        offset += hostTimeBlockSize;
    }
    *frame = made.release();
    *bufferLen = static_cast<uint32_t>(offset);
    return VYO_StatusOk;
}

} // namespace vyo
