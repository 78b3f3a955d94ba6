#include "acquire.h"

#include <array>

namespace vyo {

namespace {

enum class Source { distances, amplitudes, flags, x, y, z, phase, image16 };

struct ChannelPlan {
    Source source;
    VYO_ChannelId id;
};

struct ModeLayout {
    std::array<ChannelPlan, 5> channels;
    uint8_t count;
};

constexpr ChannelPlan distanceCh{Source::distances, VYO_ChannelIdDistance};
constexpr ChannelPlan amplitudeCh{Source::amplitudes, VYO_ChannelIdAmplitude};
constexpr ChannelPlan flagsCh{Source::flags, VYO_ChannelIdFlags};
constexpr ChannelPlan xCh{Source::x, VYO_ChannelIdX};
constexpr ChannelPlan yCh{Source::y, VYO_ChannelIdY};
constexpr ChannelPlan zCh{Source::z, VYO_ChannelIdZ};

// Channels of the frame modes other than 0, in frame order.
ModeLayout layoutOf(int32_t mode) {
    switch (mode) {
    case 1: return {{distanceCh, amplitudeCh}, 2};
    case 2: return {{distanceCh, amplitudeCh, flagsCh}, 3};
    case 3: return {{xCh, yCh, zCh}, 3};
    case 4: return {{xCh, yCh, zCh, amplitudeCh}, 4};
    case 6: return {{xCh, yCh, zCh, amplitudeCh, flagsCh}, 5};
    case 7:
        return {{ChannelPlan{Source::phase, VYO_ChannelIdPhase0}, ChannelPlan{Source::phase, VYO_ChannelIdPhase1},
                 ChannelPlan{Source::phase, VYO_ChannelIdPhase2}, ChannelPlan{Source::phase, VYO_ChannelIdPhase3}},
                4};
    case 8: return {{ChannelPlan{Source::image16, VYO_ChannelIdRawImage}}, 1};
    default: return {{}, 0};
    }
}

VYO_DataFormat formatOf(Source s) {
    switch (s) {
    case Source::flags: return VYO_DataFormatUInt32;
    case Source::phase:
    case Source::image16: return VYO_DataFormatUInt16;
    default: return VYO_DataFormatFloat32;
    }
}

VYO_Unit unitOf(Source s) {
    switch (s) {
    case Source::distances:
    case Source::x:
    case Source::y:
    case Source::z: return VYO_UnitMeter;
    default: return VYO_UnitUnitless;
    }
}

// A channel whose buffer holds the 160 x 120 pixels the conversions write.
VYO_Channel* newChannel(Source s, VYO_ChannelId id) {
    return allocChannel(id, imageColumns, imageRows, formatOf(s), unitOf(s));
}

// Header values of the block a channel was made from. The record must not
// describe more pixels than its buffer holds, or readers of the frame would run
// past its end.
bool takeBlockHeader(RawBytes raw, std::size_t block, VYO_Channel& ch) {
    const auto xRes = static_cast<uint16_t>(blockWord(raw, block, rawWordXRes));
    const auto yRes = static_cast<uint16_t>(blockWord(raw, block, rawWordYRes));
    if (std::size_t(xRes) * yRes > pixelCount) return false;
    ch.xRes = xRes;
    ch.yRes = yRes;
    ch.integrationTime = blockWord(raw, block, rawWordIntegrationTime);
    ch.modulationFrequency = blockWord(raw, block, rawWordModulationFrequency);
    return true;
}

float* asFloats(VYO_Channel* c) { return reinterpret_cast<float*>(c->data); }
uint32_t* asWords(VYO_Channel* c) { return reinterpret_cast<uint32_t*>(c->data); }
uint16_t* asHalfWords(VYO_Channel* c) { return reinterpret_cast<uint16_t*>(c->data); }

void fillFrameHeader(RawBytes raw, const AcquireSettings& settings, VYO_Frame& frame) {
    firmwareVersionOf(blockWord(raw, 0, rawWordFirmwareDate), settings.firmwareVersionWord, frame);
    frame.temperature1 = temperatureOf(blockWord(raw, 0, rawWordTemperature1));
    frame.temperature2 = temperatureOf(blockWord(raw, 0, rawWordTemperature2));
    frame.temperature3 = temperatureOf(blockWord(raw, 0, rawWordTemperature3));
    frame.frameCounter = blockWord(raw, 0, rawWordFrameCounter);
    frame.timeStamp = blockWord(raw, 0, rawWordTimeStamp) * 1000u;
}

// The channel buffers of a layout, then the frame record that takes them over.
// The small frame record is taken after the big channel buffers, so it lies
// above them: released, it is kept for reuse by the allocator and the freed
// buffers never join the top of the heap. Otherwise every release of a
// large frame gives the memory back to the system and the next frame
// faults it in again, which costs far more than the conversions.
VYO_Status allocateChannels(const ModeLayout& layout, FramePtr& frame) {
    VYO_Channel* ch[5] = {};
    for (uint8_t i = 0; i < layout.count; ++i) {
        ch[i] = newChannel(layout.channels[i].source, layout.channels[i].id);
        if (ch[i] == nullptr) {
            for (VYO_Channel* c : ch) releaseChannel(c);
            return VYO_StatusOutOfMemory;
        }
    }
    frame.reset(allocFrame(layout.count));
    if (!frame) {
        for (VYO_Channel* c : ch) releaseChannel(c);
        return VYO_StatusOutOfMemory;
    }
    for (uint8_t i = 0; i < layout.count; ++i) frame->channels[i] = ch[i];
    return VYO_StatusOk;
}

// Fills every channel of a layout; false when the transfer does not fit it.
bool convertChannels(RawBytes raw, const AcquireSettings& settings, ConversionWorkspace& ws, const ModeLayout& layout,
                     VYO_Channel* const* ch) {
    auto find = [&](Source s) -> VYO_Channel* {
        for (uint8_t i = 0; i < layout.count; ++i)
            if (layout.channels[i].source == s) return ch[i];
        return nullptr;
    };
    // Distances, amplitudes, flags and coordinates in one pass.
    PixelTargets targets;
    VYO_Channel* distances = find(Source::distances);
    VYO_Channel* amplitudes = find(Source::amplitudes);
    VYO_Channel* flags = find(Source::flags);
    VYO_Channel* x = find(Source::x);
    if (distances != nullptr) targets.distances = asFloats(distances);
    if (amplitudes != nullptr) targets.amplitudes = asFloats(amplitudes);
    if (flags != nullptr) targets.flags = asWords(flags);
    if (x != nullptr) {
        targets.x = asFloats(x);
        targets.y = asFloats(find(Source::y));
        targets.z = asFloats(find(Source::z));
    }
    if (distances != nullptr || amplitudes != nullptr || flags != nullptr || x != nullptr) {
        UsedBlocks used;
        if (!convertPixels(raw, targets, settings.directions, settings.zFactors, settings.filter, ws, used))
            return false;
        for (uint8_t i = 0; i < layout.count; ++i) {
            const Source s = layout.channels[i].source;
            const int block = s == Source::amplitudes ? used.amplitudes
                              : s == Source::flags    ? used.flags
                              : s == Source::phase || s == Source::image16 ? -1
                                                                           : used.distances;
            if (block >= 0 && !takeBlockHeader(raw, std::size_t(block), *ch[i])) return false;
        }
    }
    for (uint8_t i = 0; i < layout.count; ++i) {
        const Source s = layout.channels[i].source;
        if (s == Source::phase) {
            if (!copyPhaseImage(raw, i, asHalfWords(ch[i])) || !takeBlockHeader(raw, i, *ch[i])) return false;
        } else if (s == Source::image16) {
            if (!copyFirstBlockImage(raw, asHalfWords(ch[i])) || !takeBlockHeader(raw, 0, *ch[i])) return false;
        }
    }
    return true;
}

// Modes 1 to 8: every channel must be converted, or the frame fails.
VYO_Status assembleFixed(RawBytes raw, const AcquireSettings& settings, ConversionWorkspace& ws, FramePtr& frame) {
    const ModeLayout layout = layoutOf(settings.frameMode);
    if (VYO_Status s = allocateChannels(layout, frame); s != VYO_StatusOk) return s;
    if (!convertChannels(raw, settings, ws, layout, frame->channels)) return VYO_StatusUnexpectedDataFormat;
    fillFrameHeader(raw, settings, *frame);
    return VYO_StatusOk;
}

// Converts block i of a mode-0 transfer into channel ch; false when it cannot.
bool convertRawBlock(RawBytes raw, std::size_t i, uint32_t code, const AcquireSettings& settings,
                     ConversionWorkspace& ws, VYO_Channel& ch) {
    int block = -1;
    switch (code) {
    case contentDistance: return convertDistances(raw, asFloats(&ch), settings.filter, ws, block);
    case contentAmplitude: return convertAmplitudes(raw, asFloats(&ch), block);
    case contentImage16: return copyFirstBlockImage(raw, asHalfWords(&ch));
    case contentFlags: return convertFlags(raw, asWords(&ch), block);
    case contentPhase: return copyPhaseImage(raw, i, asHalfWords(&ch));
    default: return false;
    }
}

// Mode 0: one channel per block by its content code. Blocks with a code that
// names no image are skipped; the first block that cannot be converted ends
// the list, and the frame keeps the channels before it.
VYO_Status assembleRawBlocks(RawBytes raw, const AcquireSettings& settings, ConversionWorkspace& ws,
                             FramePtr& frame) {
    const std::size_t blocks = rawBlockCount(raw.size());
    if (blocks == 0) return VYO_StatusUnexpectedDataFormat;
    frame.reset(allocFrame(static_cast<uint8_t>(blocks)));
    if (!frame) return VYO_StatusOutOfMemory;
    uint8_t count = 0;
    for (std::size_t i = 0; i < blocks; ++i) {
        const uint32_t code = blockWord(raw, i, rawWordContentCode);
        Source source;
        VYO_ChannelId id;
        switch (code) {
        case contentDistance: source = Source::distances, id = VYO_ChannelIdDistance; break;
        case contentAmplitude: source = Source::amplitudes, id = VYO_ChannelIdAmplitude; break;
        case contentImage16: source = Source::image16, id = VYO_ChannelIdRawImage; break;
        case contentFlags: source = Source::flags, id = VYO_ChannelIdFlags; break;
        case contentPhase: source = Source::phase, id = VYO_ChannelIdRawPhase; break;
        default: continue;
        }
        VYO_Channel* ch = newChannel(source, id);
        if (ch == nullptr) return VYO_StatusOutOfMemory;
        if (!convertRawBlock(raw, i, code, settings, ws, *ch) || !takeBlockHeader(raw, i, *ch)) {
            releaseChannel(ch);
            break;
        }
        frame->channels[count++] = ch;
    }
    frame->channelCount = count;
    fillFrameHeader(raw, settings, *frame);
    return VYO_StatusOk;
}

} // namespace

bool frameModeSupported(int32_t frameMode) { return frameMode >= 0 && frameMode <= 8 && frameMode != 5; }

FirmwareVersion firmwareVersionFromWord(uint32_t word) {
    return {static_cast<uint8_t>((word >> 11) & 0x1F), static_cast<uint8_t>((word >> 6) & 0x1F),
            static_cast<uint8_t>(word & 0x3F)};
}

void firmwareVersionOf(uint32_t firmwareDateWord, uint32_t firmwareVersionWord, VYO_Frame& frame) {
    const FirmwareVersion v = isNewFirmware(rearrangeFirmwareDate(firmwareDateWord))
                                  ? firmwareVersionFromWord(firmwareVersionWord)
                                  : FirmwareVersion{};
    frame.firmwareVersionMajor = v.versionMajor;
    frame.firmwareVersionMinor = v.versionMinor;
    frame.firmwareVersionNonFunc = v.versionNonFunc;
}

float temperatureOf(uint32_t word) {
    // 13-bit two's complement in sixteenths of a degree.
    if (word & 0x1000u) word |= 0xFFFFF000u;
    return static_cast<float>(static_cast<int32_t>(word)) * 0.0625f;
}

VYO_Status assembleFrame(RawBytes raw, const AcquireSettings& settings, ConversionWorkspace& ws,
                         FramePtr& out) noexcept {
    out.reset();
    if (!frameModeSupported(settings.frameMode)) return VYO_StatusIllegalOperation;
    FramePtr frame;
    const VYO_Status status = settings.frameMode == 0 ? assembleRawBlocks(raw, settings, ws, frame)
                                                      : assembleFixed(raw, settings, ws, frame);
    if (status == VYO_StatusOk) {
        ws.keepBelow(*frame);
        out = std::move(frame);
    }
    return status;
}

} // namespace vyo
