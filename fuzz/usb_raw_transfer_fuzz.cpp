// Raw USB transfers from the camera into frames, in every frame mode, with
// the distance filter on and off. Whatever the blocks hold, the assembly
// reads only the transfer, and a frame it hands out has the channels its mode
// promises, none claiming more than its buffer holds, and no distance or coordinate that is
// not a number.
//
// Input: [frame mode][filter on][filter window][shape][register 56, 2 bytes]
// then the blocks. Shape bits 0-2: number of blocks (0 to 7, so lengths that
// are no whole 1 to 4 blocks occur); bits 3-4: the length one byte short, one
// byte long or 512 bytes short; bit 7: the rest of the input is the whole
// transfer as it stands. Otherwise the rest is cut into one piece per block:
// the piece's first 512 bytes (zero-filled) are the block header, the rest of
// it is repeated over the image, so small inputs make whole blocks.
#include <cmath>
#include <vector>

#include "usbframes/acquire.h"
#include "usbframes/default_directions.h"
#include "common/frame.h"
#include "fuzz_checks.h"

using namespace vyo;

namespace {

std::vector<uint8_t> buildTransfer(const uint8_t* rest, std::size_t restSize, uint8_t shape) {
    if ((shape & 0x80) != 0) return {rest, rest + restSize};
    const std::size_t blocks = shape & 7;
    std::vector<uint8_t> raw(blocks * rawBlockBytes, 0);
    const std::size_t piece = blocks == 0 ? 0 : restSize / blocks;
    for (std::size_t b = 0; b < blocks; ++b) {
        const uint8_t* p = rest + b * piece;
        uint8_t* block = raw.data() + b * rawBlockBytes;
        const std::size_t header = std::min(piece, rawHeaderBytes);
        std::copy(p, p + header, block);
        const std::size_t pattern = piece - header;
        if (pattern != 0)
            for (std::size_t i = 0; i < rawImageBytes; ++i) block[rawHeaderBytes + i] = p[header + i % pattern];
    }
    switch ((shape >> 3) & 3) {
    case 1: if (!raw.empty()) raw.pop_back(); break;
    case 2: raw.push_back(0); break;
    case 3: raw.resize(raw.size() >= rawHeaderBytes ? raw.size() - rawHeaderBytes : 0); break;
    default: break;
    }
    return raw;
}

std::size_t expectedChannels(int32_t mode) {
    switch (mode) {
    case 1: return 2;
    case 2: return 3;
    case 3: return 3;
    case 4: return 4;
    case 6: return 5;
    case 7: return 4;
    case 8: return 1;
    default: return 0;
    }
}

void checkFloatsAreNumbers(const VYO_Channel& c) {
    if (c.dataFormat != VYO_DataFormatFloat32) return;
    if (c.id != VYO_ChannelIdDistance && c.id != VYO_ChannelIdX && c.id != VYO_ChannelIdY && c.id != VYO_ChannelIdZ)
        return;
    const std::size_t n = std::size_t{c.xRes} * c.yRes;
    for (std::size_t i = 0; i < n; ++i) {
        float v;
        std::memcpy(&v, c.data + 4 * i, 4);
        FUZZ_CHECK(!std::isnan(v));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 6) return 0;
    static std::vector<float> zFactors(pixelCount, 1.0f);
    static ConversionWorkspace ws; // reused from frame to frame, as the capture thread does
    AcquireSettings settings;
    settings.frameMode = static_cast<int32_t>(data[0] % 11) - 1;
    settings.filter.enabled = data[1] & 1;
    settings.filter.windowSize = data[2];
    settings.firmwareVersionWord = uint32_t{data[4]} << 8 | data[5];
    settings.directions = {defaultDirectionX, defaultDirectionY, defaultDirectionZ};
    settings.zFactors = zFactors.data();

    const std::vector<uint8_t> built = buildTransfer(data + 6, size - 6, data[3]);
    fuzz::ExactCopy raw(built.data(), built.size());
    FramePtr frame;
    const VYO_Status st = assembleFrame(raw.span(), settings, ws, frame);
    if (st != VYO_StatusOk) {
        FUZZ_CHECK(frame == nullptr);
        FUZZ_CHECK(st == VYO_StatusIllegalOperation || st == VYO_StatusUnexpectedDataFormat ||
                   st == VYO_StatusOutOfMemory);
        FUZZ_CHECK(st != VYO_StatusIllegalOperation || !frameModeSupported(settings.frameMode));
        return 0;
    }
    FUZZ_CHECK(frameModeSupported(settings.frameMode));
    FUZZ_CHECK(frame != nullptr);
    fuzz::checkFrameShape(frame.get());
    if (settings.frameMode == 0) {
        FUZZ_CHECK(frame->channelCount <= rawBlockCount(raw.size()));
        FUZZ_CHECK(rawBlockCount(raw.size()) != 0);
    } else {
        FUZZ_CHECK(frame->channelCount == expectedChannels(settings.frameMode));
    }
    for (uint32_t i = 0; i < frame->channelCount; ++i) {
        const VYO_Channel& c = *frame->channels[i];
        FUZZ_CHECK(c.data != nullptr);
        const std::size_t bytes = std::size_t{c.xRes} * c.yRes * (static_cast<uint32_t>(c.dataFormat) & 0xF);
        // The header words give the resolution; the buffer always holds a
        // whole image, so a resolution beyond it must have been refused.
        FUZZ_CHECK(bytes <= pixelCount * (static_cast<uint32_t>(c.dataFormat) & 0xF));
        checkFloatsAreNumbers(c);
    }
    return 0;
}
