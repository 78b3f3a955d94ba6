/*
 * Builds, copies, releases and reads out frames and device information records, all on the C heap.
 * The alloc functions answer null on failure and free what they had already taken, and the release
 * functions take null and partly built records, so a caller can drop its work at any step.
 * cloneFrame relies on both, holding the new frame in a FramePtr until it is complete. The
 * exported functions below check their pointers, turn these results into status codes and hand out
 * pointers into the frame's own buffers rather than copies.
 */
#include "frame.h"

#include <cstdlib>
#include <cstring>

#include "api_boundary.h"

namespace vyo {

namespace {

// malloc(0) may answer null; every frame block is a real allocation.
void* allocBlock(uint64_t bytes, bool zeroed) noexcept {
    // Matters where size_t is narrower than 64 bits: the cast below would cut the size and give a
    // block that is too small.
    if (bytes > SIZE_MAX) return nullptr;
    // With at least one byte asked for, null means failure and nothing else, even for a frame of 0
    // channels or a channel of 0 x 0 pixels.
    std::size_t n = bytes == 0 ? 1 : static_cast<std::size_t>(bytes);
    return zeroed ? std::calloc(1, n) : std::malloc(n);
}

} // namespace

VYO_Frame* allocFrame(uint8_t channelCount) noexcept {
    auto* frame = static_cast<VYO_Frame*>(allocBlock(sizeof(VYO_Frame), true));
    if (frame == nullptr) return nullptr;
    // The entries must start as null, since releaseFrame walks all channelCount of them even if
    // only some were filled in.
    frame->channels = static_cast<VYO_Channel**>(allocBlock(uint64_t{channelCount} * sizeof(VYO_Channel*), true));
    if (frame->channels == nullptr) {
        std::free(frame);
        return nullptr;
    }
    frame->channelCount = channelCount;
    return frame;
}

VYO_Channel* allocChannel(VYO_ChannelId id, uint16_t xRes, uint16_t yRes, VYO_DataFormat dataFormat,
                          VYO_Unit unit) noexcept {
    auto* channel = static_cast<VYO_Channel*>(allocBlock(sizeof(VYO_Channel), true));
    if (channel == nullptr) return nullptr;
    // The size comes from the resolution and the low four bits of the format: 320 x 240 with a low
    // nibble of 2 gives 153600 bytes. The contents are indeterminate until the caller fills them.
    channel->data = static_cast<uint8_t*>(allocBlock(channelDataSize(xRes, yRes, dataFormat), false));
    if (channel->data == nullptr) {
        std::free(channel);
        return nullptr;
    }
    channel->id = id;
    channel->xRes = xRes;
    channel->yRes = yRes;
    channel->dataFormat = dataFormat;
    channel->unit = unit;
    return channel;
}

void releaseChannel(VYO_Channel* channel) noexcept {
    if (channel == nullptr) return;
    std::free(channel->data);
    std::free(channel);
}

// Takes the channels and their data along, so pointers obtained from the getters below end with
// the frame.
void releaseFrame(VYO_Frame* frame) noexcept {
    if (frame == nullptr) return;
    if (frame->channels != nullptr)
        for (unsigned i = 0; i < frame->channelCount; ++i) releaseChannel(frame->channels[i]);
    std::free(frame->channels);
    std::free(frame);
}

VYO_Frame* cloneFrame(const VYO_Frame& source) noexcept {
    // Owns the copy while it is being filled: each early return below frees the frame and the
    // channels stored in it so far.
    FramePtr copy(allocFrame(source.channelCount));
    if (!copy) return nullptr;
    copy->firmwareVersionNonFunc = source.firmwareVersionNonFunc;
    copy->firmwareVersionMinor = source.firmwareVersionMinor;
    copy->firmwareVersionMajor = source.firmwareVersionMajor;
    copy->temperature1 = source.temperature1;
    copy->temperature2 = source.temperature2;
    copy->temperature3 = source.temperature3;
    copy->hostTimeStamp = source.hostTimeStamp;
    copy->frameCounter = source.frameCounter;
    copy->timeStamp = source.timeStamp;
    for (unsigned i = 0; i < source.channelCount; ++i) {
        const VYO_Channel* from = source.channels != nullptr ? source.channels[i] : nullptr;
        if (from == nullptr) return nullptr; // not a frame any library builds
        VYO_Channel* to = allocChannel(from->id, from->xRes, from->yRes, from->dataFormat, from->unit);
        if (to == nullptr) return nullptr;
        to->integrationTime = from->integrationTime;
        to->modulationFrequency = from->modulationFrequency;
        uint64_t bytes = channelDataSize(*from);
        // The new buffer was sized from the same resolution and format, so this count fits it
        // exactly.
        if (bytes != 0) std::memcpy(to->data, from->data, static_cast<std::size_t>(bytes));
        // From here the frame owns the channel; no return lies between its allocation and this
        // line, so it can't leak.
        copy->channels[i] = to;
    }
    return copy.release();
}

// Zeroed so that texts and addresses not yet set are null, which releaseDeviceInfo passes to free
// without effect.
VYO_DeviceInfo* allocDeviceInfo() noexcept {
    return static_cast<VYO_DeviceInfo*>(std::calloc(1, sizeof(VYO_DeviceInfo)));
}

void releaseDeviceInfo(VYO_DeviceInfo* info) noexcept {
    if (info == nullptr) return;
    std::free(info->productOrderNumber);
    std::free(info->netAddress1);
    std::free(info->netAddress2);
    std::free(info->netAddress3);
    std::free(info);
}

char* allocInfoText(const char* text, std::size_t maxLength) noexcept {
    // Reads at most maxLength characters, so a fixed-width field without a terminator is fine. For
    // "ABCDEF" and maxLength 4, n is 4 and the 5-byte block holds "ABCD" and its terminator.
    std::size_t n = strnlen(text, maxLength);
    auto* copy = static_cast<char*>(std::malloc(n + 1));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, text, n);
    copy[n] = '\0';
    return copy;
}

uint8_t* allocInfoBytes(std::size_t length) noexcept {
    return static_cast<uint8_t*>(allocBlock(length, true));
}

} // namespace vyo

using namespace vyo;

namespace {

// Answers from the first channel with the wanted id. The out values are written only on a match,
// so they keep their old contents on any error; a frame without that channel gives
// VYO_StatusInvalidDataFormat.
VYO_Status singleChannel(VYO_Frame* frame, VYO_ChannelId wanted, void** data, VYO_DataFormat* dataFormat,
                         VYO_Unit* unit, uint16_t* xRes, uint16_t* yRes) {
    if (frame == nullptr || data == nullptr || dataFormat == nullptr || unit == nullptr || xRes == nullptr ||
        yRes == nullptr)
        return VYO_StatusInvalidParameter;
    if (frame->channels == nullptr || frame->channelCount == 0) return VYO_StatusInvalidDataFormat;
    for (unsigned i = 0; i < frame->channelCount; ++i) {
        VYO_Channel* c = frame->channels[i];
        if (c == nullptr || c->id != wanted) continue;
        *dataFormat = c->dataFormat;
        *unit = c->unit;
        *xRes = c->xRes;
        *yRes = c->yRes;
        *data = c->data;
        return VYO_StatusOk;
    }
    return VYO_StatusInvalidDataFormat;
}

} // namespace

extern "C" {

VYO_API VYO_Status VYO_CALL VYOgetDistances(VYO_Frame* frame, void** data, VYO_DataFormat* dataFormat, VYO_Unit* unit,
                                            uint16_t* xRes, uint16_t* yRes) {
    return singleChannel(frame, VYO_ChannelIdDistance, data, dataFormat, unit, xRes, yRes);
}

VYO_API VYO_Status VYO_CALL VYOgetAmplitudes(VYO_Frame* frame, void** data, VYO_DataFormat* dataFormat,
                                             VYO_Unit* unit, uint16_t* xRes, uint16_t* yRes) {
    return singleChannel(frame, VYO_ChannelIdAmplitude, data, dataFormat, unit, xRes, yRes);
}

VYO_API VYO_Status VYO_CALL VYOgetFlags(VYO_Frame* frame, void** data, VYO_DataFormat* dataFormat, VYO_Unit* unit,
                                        uint16_t* xRes, uint16_t* yRes) {
    return singleChannel(frame, VYO_ChannelIdFlags, data, dataFormat, unit, xRes, yRes);
}

VYO_API VYO_Status VYO_CALL VYOgetXYZcoordinates(VYO_Frame* frame, void** xData, void** yData, void** zData,
                                                 VYO_DataFormat* dataFormat, VYO_Unit* unit, uint16_t* xRes,
                                                 uint16_t* yRes) {
    if (frame == nullptr || xData == nullptr || yData == nullptr || zData == nullptr || dataFormat == nullptr ||
        unit == nullptr || xRes == nullptr || yRes == nullptr)
        return VYO_StatusInvalidParameter;
    if (frame->channels == nullptr || frame->channelCount == 0) return VYO_StatusInvalidDataFormat;
    VYO_Channel* x = nullptr;
    VYO_Channel* y = nullptr;
    VYO_Channel* z = nullptr;
    for (unsigned i = 0; i < frame->channelCount; ++i) {
        VYO_Channel* c = frame->channels[i];
        if (c == nullptr) continue;
        // No early exit here: if an id occurs twice, the last channel wins, unlike in
        // singleChannel.
        if (c->id == VYO_ChannelIdX) x = c;
        if (c->id == VYO_ChannelIdY) y = c;
        if (c->id == VYO_ChannelIdZ) z = c;
    }
    if (x == nullptr || y == nullptr || z == nullptr) return VYO_StatusInvalidDataFormat;
    // Each out value is stored before it is compared, as callers may rely on.
    *dataFormat = x->dataFormat;
    if (y->dataFormat != x->dataFormat || z->dataFormat != x->dataFormat) return VYO_StatusInvalidDataFormat;
    *unit = x->unit;
    // A failure partway leaves the earlier out values set. If only z's unit differs, dataFormat
    // and unit hold x's values, while the resolution and the three data pointers are untouched.
    if (y->unit != x->unit || z->unit != x->unit) return VYO_StatusInvalidDataFormat;
    *xRes = x->xRes;
    if (y->xRes != x->xRes || z->xRes != x->xRes) return VYO_StatusInvalidDataFormat;
    *yRes = x->yRes;
    if (y->yRes != x->yRes || z->yRes != x->yRes) return VYO_StatusInvalidDataFormat;
    *xData = x->data;
    *yData = y->data;
    *zData = z->data;
    return VYO_StatusOk;
}

// On success the caller owns the copy, which shares no memory with the source, and releases it
// with VYOfreeFrame. On failure *copy is left as it was.
VYO_API VYO_Status VYO_CALL VYOcloneFrame(const VYO_Frame* frame, VYO_Frame** copy) {
    if (frame == nullptr || copy == nullptr) return VYO_StatusInvalidParameter;
    VYO_Frame* made = cloneFrame(*frame);
    if (made == nullptr) return VYO_StatusOutOfMemory;
    *copy = made;
    return VYO_StatusOk;
}

// Clears the caller's pointer, so a second call through the same variable gets
// VYO_StatusInvalidParameter. Other copies of that pointer are not cleared and must not be used
// again.
VYO_API VYO_Status VYO_CALL VYOfreeFrame(VYO_Frame** frame) {
    if (frame == nullptr || *frame == nullptr) return VYO_StatusInvalidParameter;
    releaseFrame(*frame);
    *frame = nullptr;
    return VYO_StatusOk;
}

// Takes the record itself, not the address of a pointer, so the caller's variable still holds the
// old address afterwards and must not be passed in again.
VYO_API VYO_Status VYO_CALL VYOfreeDeviceInfo(VYO_DeviceInfo* info) {
    if (info == nullptr) return VYO_StatusInvalidParameter;
    releaseDeviceInfo(info);
    return VYO_StatusOk;
}

} // extern "C"
