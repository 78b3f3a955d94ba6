// Raw transfers into frames: channels per frame mode, header values, block
// search, mirroring, scales and the failure table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <string>

#include "usbframes/acquire.h"
#include "usbframes/default_directions.h"
#include "usbframes/filter_math.h"
#include "testkit/images.h"
#include "testkit/raw_transfer_builder.h"
#include "testkit/reference.h"

namespace vyo::test {
namespace {

// Builds raw transfers in memory, converts them with assembleFrame and compares the frames with
// values worked out from the same pixel codes. The fixture holds the workspace and settings that
// successive runs in a test share. Two tables drive the parameterised suites, one for the channels
// of a frame mode and one for refused input. The single tests cover header fields, pixel order,
// distance scale, coordinates and the filter, and one calls the conversion functions directly.
struct Acquire : ::testing::Test {
    ConversionWorkspace ws;
    // Z factors of 1 leave z unchanged unless a test sets its own. settings keeps a bare pointer
    // into this vector, so it must not be resized after the constructor.
    std::vector<float> ones = std::vector<float>(pixels, 1.0f);
    AcquireSettings settings;

    Acquire() {
        settings.directions = {defaultDirectionX, defaultDirectionY, defaultDirectionZ};
        settings.zFactors = ones.data();
        // Major from bit 11 up, minor in bits 6 to 10, the last part in bits 0 to 5: 6144 + 448 +
        // 9 = 6601 stands for 3.7.9, which FirmwareDateRule expects back.
        settings.firmwareVersionWord = (3u << 11) | (7u << 6) | 9u;
    }

    // Changes the frame mode alone; other settings, such as a filter, carry over from one run to
    // the next within a test.
    VYO_Status run(const RawTransfer& t, int32_t mode, FramePtr& frame) {
        settings.frameMode = mode;
        return assembleFrame(t.bytes(), settings, ws, frame);
    }

    // Blocks with the codes given, each filled with its own pattern.
    static RawTransfer transfer(const std::vector<uint32_t>& codes) {
        // Word 98, the modulation frequency, is left as the builder sets it; tests that compare
        // distances without setting it count on 20000000.
        RawTransfer t;
        for (uint32_t code : codes) {
            const std::size_t b = t.addBlock(code);
            t.fill(b, [b](int r, int c) { return patternCode(b, r, c); });
            t.setWord(b, 97, 1000 + uint32_t(b)); // tells the blocks' header values apart
        }
        return t;
    }
};

// Compares bits and not values, so 0.0 and -0.0 count as different and a result one rounding step
// off is caught.
bool bitsEqual(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// T must match the channel's dataFormat, as nothing here checks it. The row stride is the full 160
// columns whatever xRes says: as float, pixel (1,0) starts at byte 160 * 4 = 640.
template <class T>
T pixel(const VYO_Channel& ch, int r, int c) {
    T v;
    std::memcpy(&v, ch.data + (std::size_t(r) * columns + c) * sizeof(T), sizeof v);
    return v;
}

struct ExpectedChannel {
    VYO_ChannelId id;
    VYO_DataFormat format;
    VYO_Unit unit;
    int block; // whose header values and codes it carries
};

// codes lists the blocks in transfer order; channels lists the expected output in frame order,
// which can differ.
struct ModeCase {
    const char* name;
    int32_t mode;
    std::vector<uint32_t> codes;
    std::vector<ExpectedChannel> channels;
};

constexpr auto F32 = VYO_DataFormatFloat32;
constexpr auto U16 = VYO_DataFormatUInt16;
constexpr auto U32 = VYO_DataFormatUInt32;
constexpr auto M = VYO_UnitMeter;
constexpr auto U = VYO_UnitUnitless;

// Codes 1, 2, 4 and 5 give distances, amplitudes, flags and raw phases, and 3 an image. Modes 1 to
// 6 search for the codes they need, so Mode2OtherOrder with 4, 1, 2 still puts distances first,
// from block 1. Mode 0 walks the blocks in order: unknown codes are skipped, but a distance block
// that cannot be converted ends the list. That is why 1, 5 gives no channel, while 5, 1 keeps the
// phase before it.
const ModeCase modeCases[] = {
    {"Mode1", 1, {2, 1, 3}, {{VYO_ChannelIdDistance, F32, M, 1}, {VYO_ChannelIdAmplitude, F32, U, 0}}},
    {"Mode2", 2, {1, 2, 4}, {{VYO_ChannelIdDistance, F32, M, 0}, {VYO_ChannelIdAmplitude, F32, U, 1}, {VYO_ChannelIdFlags, U32, U, 2}}},
    {"Mode2OtherOrder", 2, {4, 1, 2}, {{VYO_ChannelIdDistance, F32, M, 1}, {VYO_ChannelIdAmplitude, F32, U, 2}, {VYO_ChannelIdFlags, U32, U, 0}}},
    {"Mode3", 3, {5, 5, 1, 5}, {{VYO_ChannelIdX, F32, M, 2}, {VYO_ChannelIdY, F32, M, 2}, {VYO_ChannelIdZ, F32, M, 2}}},
    {"Mode4", 4, {1, 2, 5}, {{VYO_ChannelIdX, F32, M, 0}, {VYO_ChannelIdY, F32, M, 0}, {VYO_ChannelIdZ, F32, M, 0}, {VYO_ChannelIdAmplitude, F32, U, 1}}},
    {"Mode6", 6, {5, 1, 2, 4}, {{VYO_ChannelIdX, F32, M, 1}, {VYO_ChannelIdY, F32, M, 1}, {VYO_ChannelIdZ, F32, M, 1}, {VYO_ChannelIdAmplitude, F32, U, 2}, {VYO_ChannelIdFlags, U32, U, 3}}},
    {"Mode7", 7, {5, 5, 5, 5}, {{VYO_ChannelIdPhase0, U16, U, 0}, {VYO_ChannelIdPhase1, U16, U, 1}, {VYO_ChannelIdPhase2, U16, U, 2}, {VYO_ChannelIdPhase3, U16, U, 3}}},
    {"Mode8", 8, {3}, {{VYO_ChannelIdRawImage, U16, U, 0}}},
    {"Mode8ExtraBlocks", 8, {3, 1, 2}, {{VYO_ChannelIdRawImage, U16, U, 0}}},
    {"Mode0PhasePhase", 0, {5, 5}, {{VYO_ChannelIdRawPhase, U16, U, 0}, {VYO_ChannelIdRawPhase, U16, U, 1}}},
    {"Mode0DistanceNeedsThreeBlocks", 0, {5, 1}, {{VYO_ChannelIdRawPhase, U16, U, 0}}},
    {"Mode0FourKinds", 0, {1, 2, 4, 5}, {{VYO_ChannelIdDistance, F32, M, 0}, {VYO_ChannelIdAmplitude, F32, U, 1}, {VYO_ChannelIdFlags, U32, U, 2}, {VYO_ChannelIdRawPhase, U16, U, 3}}},
    {"Mode0Image", 0, {3}, {{VYO_ChannelIdRawImage, U16, U, 0}}},
    {"Mode0ImageOnlyFromBlock0", 0, {5, 3}, {{VYO_ChannelIdRawPhase, U16, U, 0}}},
    {"Mode0UnknownCodeSkipped", 0, {9, 5, 0, 5}, {{VYO_ChannelIdRawPhase, U16, U, 1}, {VYO_ChannelIdRawPhase, U16, U, 3}}},
    {"Mode0FirstFailsNoChannels", 0, {1, 5}, {}},
};

class FrameModes : public Acquire, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(FrameModes, ChannelsOrderFormatsAndHeaderValues) {
    const ModeCase& mc = GetParam();
    RawTransfer t;
    for (uint32_t code : mc.codes) {
        const std::size_t b = t.addBlock(code);
        t.fill(b, [b](int r, int c) { return patternCode(b, r, c); });
        // Differs from block to block, so a channel that took its header from another block shows
        // up. The values shrink with b because a resolution above 160 x 120 would be refused.
        t.setWord(b, 4, 120 - b);      // yRes
        // Block 1 gets 0x1009F, whose low 16 bits are 0x9F = 159.
        t.setWord(b, 5, 0x10000 + 160 - b); // xRes, truncated to 16 bits
        t.setWord(b, 97, 1000 + uint32_t(b));
        t.setWord(b, 98, 20000000 + uint32_t(b) * 1000000);
    }
    FramePtr frame;
    ASSERT_EQ(run(t, mc.mode, frame), VYO_StatusOk);
    // Fatal on a mismatch, because the loop below indexes the frame's channels by the expected
    // count.
    ASSERT_EQ(frame->channelCount, mc.channels.size());
    for (std::size_t i = 0; i < mc.channels.size(); ++i) {
        SCOPED_TRACE("channel " + std::to_string(i));
        const VYO_Channel& ch = *frame->channels[i];
        const ExpectedChannel& e = mc.channels[i];
        const auto b = std::size_t(e.block);
        EXPECT_EQ(ch.id, e.id);
        EXPECT_EQ(ch.dataFormat, e.format);
        EXPECT_EQ(ch.unit, e.unit);
        EXPECT_EQ(ch.xRes, 160 - b);
        EXPECT_EQ(ch.yRes, 120 - b);
        EXPECT_EQ(ch.integrationTime, 1000 + b);
        EXPECT_EQ(ch.modulationFrequency, 20000000 + b * 1000000);
        // The data are the codes of that block, mirrored per row: every pixel,
        // so a lane or row edge of the fused pass cannot slip through.
        const float scale = referenceDistanceScale(20000000 + uint32_t(b) * 1000000);
        int wrong = 0;
        std::string first;
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < columns; ++c) {
                const uint16_t code = patternCode(b, r, c);
                const std::size_t p = std::size_t(r) * columns + c;
                // The product is formed the same way as the expected output, one float
                // multiplication, since the comparison is bit for bit.
                const float d = float(code) * scale;
                bool same = true;
                switch (e.id) {
                case VYO_ChannelIdDistance: same = bitsEqual(pixel<float>(ch, r, c), d); break;
                case VYO_ChannelIdAmplitude: same = bitsEqual(pixel<float>(ch, r, c), float(code)); break;
                case VYO_ChannelIdFlags: same = pixel<uint32_t>(ch, r, c) == code; break;
                case VYO_ChannelIdX: same = bitsEqual(pixel<float>(ch, r, c), d * defaultDirectionX[p]); break;
                case VYO_ChannelIdY: same = bitsEqual(pixel<float>(ch, r, c), d * defaultDirectionY[p]); break;
                // The factor is the fixture's z factor of 1. The brackets keep the order of the
                // multiplications, as float rounding depends on it.
                case VYO_ChannelIdZ: same = bitsEqual(pixel<float>(ch, r, c), 1.0f * (d * defaultDirectionZ[p])); break;
                // Phases, raw phases and raw images carry the 16-bit codes unscaled.
                default: same = pixel<uint16_t>(ch, r, c) == code; break;
                }
                // wrong++ runs on a mismatch alone, so the first bad pixel is remembered and the
                // rest are just counted: one message per channel and not up to 19200.
                if (!same && wrong++ == 0) first = std::to_string(r) + "," + std::to_string(c);
            }
        EXPECT_EQ(wrong, 0) << "first wrong pixel at " << first;
    }
}

INSTANTIATE_TEST_SUITE_P(Transfers, FrameModes, ::testing::ValuesIn(modeCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct FailureCase {
    const char* name;
    int32_t mode;
    std::vector<uint32_t> codes;
    std::optional<std::size_t> length; // of the transfer, when not whole blocks
    VYO_Status status;
};

// A block is 512 header bytes and 160 * 120 * 2 = 38400 pixel bytes, 38912 in all. So 38911 is one
// byte short of a block, 116731 is five short of three, and 40000 lies between one and two. An
// unsupported mode is an illegal operation even with good blocks; the other rows are format
// errors, including five blocks, one more than the largest transfer accepted above.
const FailureCase failureCases[] = {
    {"Mode5", 5, {1, 2, 4}, std::nullopt, VYO_StatusIllegalOperation},
    {"Mode9", 9, {1, 2, 4}, std::nullopt, VYO_StatusIllegalOperation},
    {"ModeMinus1", -1, {1, 2, 4}, std::nullopt, VYO_StatusIllegalOperation},
    {"Mode1OneBlock", 1, {1}, std::nullopt, VYO_StatusUnexpectedDataFormat},
    {"Mode1TwoBlocks", 1, {1, 2}, std::nullopt, VYO_StatusUnexpectedDataFormat},
    {"Mode1NoAmplitudes", 1, {1, 5, 5}, std::nullopt, VYO_StatusUnexpectedDataFormat},
    {"Mode2NoFlags", 2, {1, 2, 5}, std::nullopt, VYO_StatusUnexpectedDataFormat},
    {"Mode3NoDistances", 3, {2, 4, 5}, std::nullopt, VYO_StatusUnexpectedDataFormat},
    {"Mode6NoFlags", 6, {1, 2, 2, 5}, std::nullopt, VYO_StatusUnexpectedDataFormat},
    {"Mode7ThreeBlocks", 7, {5, 5, 5}, std::nullopt, VYO_StatusUnexpectedDataFormat},
    {"Mode7WrongCode", 7, {5, 5, 1, 5}, std::nullopt, VYO_StatusUnexpectedDataFormat},
    {"Mode8WrongCode", 8, {5}, std::nullopt, VYO_StatusUnexpectedDataFormat},
    {"Mode8Short", 8, {3}, 38911, VYO_StatusUnexpectedDataFormat},
    {"Mode1NotWholeBlocks", 1, {1, 2, 4}, 116731, VYO_StatusUnexpectedDataFormat},
    {"Mode0NotWholeBlocks", 0, {5}, 40000, VYO_StatusUnexpectedDataFormat},
    {"Mode0Empty", 0, {5}, 0, VYO_StatusUnexpectedDataFormat},
    {"Mode0FiveBlocks", 0, {5, 5, 5, 5, 5}, std::nullopt, VYO_StatusUnexpectedDataFormat},
};

class Failures : public Acquire, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(Failures, StatusAndNoFrame) {
    const FailureCase& fc = GetParam();
    RawTransfer t = transfer(fc.codes);
    if (fc.length) t.bytes().resize(*fc.length);
    // Starts with a real frame and not null, so the test can tell a cleared pointer from one left
    // untouched.
    FramePtr frame(allocFrame(0)); // replaced by null on failure
    EXPECT_EQ(run(t, fc.mode, frame), fc.status);
    EXPECT_EQ(frame, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Transfers, Failures, ::testing::ValuesIn(failureCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Acquire, ModulationFrequencyZeroGivesNoDistances) {
    RawTransfer t = transfer({1, 2, 4});
    // A distance scale cannot be formed from frequency 0. Mode 1 needs distances and fails
    // outright, while mode 0 still succeeds with an empty list.
    t.setWord(0, 98, 0);
    FramePtr frame;
    EXPECT_EQ(run(t, 1, frame), VYO_StatusUnexpectedDataFormat);
    EXPECT_EQ(run(t, 0, frame), VYO_StatusOk);
    EXPECT_EQ(frame->channelCount, 0); // the distance block ends the list
}

TEST_F(Acquire, ResolutionBeyondTheImageIsRefused) {
    // A header claiming more pixels than the 160 x 120 buffer would let
    // readers of the frame run past its data.
    RawTransfer t = transfer({1, 2, 4});
    // Word 5 is xRes, here in the amplitude block, so the distances in block 0 remain convertible.
    t.setWord(1, 5, 320);
    FramePtr frame;
    EXPECT_EQ(run(t, 1, frame), VYO_StatusUnexpectedDataFormat);
    EXPECT_EQ(run(t, 0, frame), VYO_StatusOk);
    // Mode 0 keeps the distances from block 0, stops at the refused amplitudes and does not go on
    // to the flags in block 2.
    EXPECT_EQ(frame->channelCount, 1);
}

TEST_F(Acquire, PixelOrderAndDistanceScale) {
    RawTransfer t = transfer({1, 2, 4});
    // Output (0,0) is the code at byte 512 + 318, (0,159) at 512, (1,0) at 512 + 638.
    auto put = [&](std::size_t at, uint16_t code) {
        // Pixel codes are stored low byte first, unlike the header words, which are stored high
        // byte first as the bytes of word 98 below show.
        t.bytes()[at] = uint8_t(code);
        t.bytes()[at + 1] = uint8_t(code >> 8);
    };
    put(512 + 318, 65535);
    put(512, 0);
    // Row 1 starts 320 bytes after row 0 and is mirrored too, so its first output pixel is the
    // last one stored: 320 + 318 = 638.
    put(512 + 638, 32768);
    // Word 98 from the bytes 0x01 0x31 0x2D 0x00: 20000000.
    std::memcpy(t.bytes().data() + 392, "\x01\x31\x2D\x00", 4);
    FramePtr frame;
    ASSERT_EQ(run(t, 1, frame), VYO_StatusOk);
    const VYO_Channel& d = *frame->channels[0];
    EXPECT_EQ(d.modulationFrequency, 20000000u);
    // Code 65535 stands for the full range, the speed of light over twice the frequency: 299792458
    // / 40000000 = 7.4948 m.
    EXPECT_FLOAT_EQ(pixel<float>(d, 0, 0), 7.494811f);
    EXPECT_EQ(pixel<float>(d, 0, 159), 0.0f);
    t.setWord(0, 98, 30000000);
    ASSERT_EQ(run(t, 1, frame), VYO_StatusOk);
    // At 30 MHz the range is 4.99654 m, and 4.99654 * 32768 / 65535 = 2.49831 m. The divisor is
    // 65535, not 65536.
    EXPECT_FLOAT_EQ(pixel<float>(*frame->channels[0], 1, 0), 2.4983087f);
}

TEST_F(Acquire, BlockSearchTakesTheFirstMatch) {
    // Codes 5, 1, 2, 1: distances from block 1, amplitudes from block 2; the
    // only flag block may be the fourth.
    RawTransfer t = transfer({5, 1, 2, 1});
    FramePtr frame;
    ASSERT_EQ(run(t, 1, frame), VYO_StatusOk);
    // 1001 means block 1 was used; 1003 would mean the second distance block had been taken.
    EXPECT_EQ(frame->channels[0]->integrationTime, 1001u);
    EXPECT_EQ(frame->channels[1]->integrationTime, 1002u);
    RawTransfer f = transfer({1, 2, 5, 4});
    ASSERT_EQ(run(f, 2, frame), VYO_StatusOk);
    EXPECT_EQ(frame->channels[2]->integrationTime, 1003u);
}

struct HeaderCase {
    uint32_t date;
    uint8_t major, minor, nonFunc;
};

TEST_F(Acquire, FirmwareDateRule) {
    // The date reads as hex digits, day, month, year, so the word cannot be compared as a plain
    // number: 0x31122013 is larger than 0x16072014 but earlier, and 0x01012015 is smaller but
    // later. Dates before 16 July 2014, and a zero date, give 1.0.0 instead of the version in the
    // settings.
    const HeaderCase cases[] = {
        {0x15072014, 1, 0, 0},  // 15 July 2014
        {0x16072014, 3, 7, 9},  // 16 July 2014: from register 56
        {0x01012015, 3, 7, 9},
        {0x31122013, 1, 0, 0},
        {0x00000000, 1, 0, 0},
    };
    for (const HeaderCase& c : cases) {
        RawTransfer t = transfer({3});
        t.setWord(0, 2, c.date);
        FramePtr frame;
        ASSERT_EQ(run(t, 8, frame), VYO_StatusOk);
        EXPECT_EQ(frame->firmwareVersionMajor, c.major) << std::hex << c.date;
        EXPECT_EQ(frame->firmwareVersionMinor, c.minor) << std::hex << c.date;
        EXPECT_EQ(frame->firmwareVersionNonFunc, c.nonFunc) << std::hex << c.date;
    }
}

TEST_F(Acquire, TemperaturesCounterAndTimeStampFromBlockZero) {
    // Mode 6 has no use for the phase block that comes first, yet the frame's own header values
    // must still come from it.
    RawTransfer t = transfer({5, 1, 2, 4});
    // Temperatures are 13-bit two's complement in sixteenths: 8176 - 8192 = -16 gives -1.0, 400 /
    // 16 gives 25.0, and 0x0FFF, the largest positive code, gives 4095 / 16 = 255.9375.
    t.setWord(0, 16, 8176);
    t.setWord(0, 17, 400);
    t.setWord(0, 18, 0x0FFF);
    t.setWord(0, 106, 123456);
    // The time stamp is this word times 1000, kept to 32 bits: 5000000000 - 4294967296 =
    // 705032704.
    t.setWord(0, 107, 5000000);
    t.setWord(1, 16, 1600); // other blocks do not count
    t.setWord(1, 107, 1);
    FramePtr frame;
    ASSERT_EQ(run(t, 6, frame), VYO_StatusOk);
    EXPECT_EQ(frame->temperature1, -1.0f);
    EXPECT_EQ(frame->temperature2, 25.0f);
    EXPECT_EQ(frame->temperature3, 255.9375f);
    EXPECT_EQ(frame->frameCounter, 123456u);
    EXPECT_EQ(frame->timeStamp, 705032704u); // 5 000 000 000 modulo 2^32
    // The lowest code: with the sign bit alone set, 4096 - 8192 = -4096 sixteenths.
    EXPECT_EQ(temperatureOf(0x1000), -256.0f);
}

TEST_F(Acquire, CoordinatesWithCustomDirectionsAndZFactors) {
    const std::vector<uint16_t> codes = sceneCodes(21);
    RawTransfer t = transfer({1, 2, 4});
    t.fill(0, [&](int r, int c) { return codes[std::size_t(r) * columns + c]; });
    std::vector<float> dx(pixels), dy(pixels), dz(pixels), zf(pixels);
    for (std::size_t p = 0; p < pixels; ++p) {
        // A unit vector, as 0.36 + 0.64 = 1. The three parts differ, so swapped axes would show.
        dx[p] = 0.6f, dy[p] = 0.0f, dz[p] = 0.8f;
        // Alternates from pixel to pixel, so a factor taken from a neighbouring pixel gives a
        // different z.
        zf[p] = p % 2 ? 0.5f : 1.0f;
    }
    // The settings hold pointers into these local vectors, which must stay alive until run has
    // returned.
    settings.directions = {dx.data(), dy.data(), dz.data()};
    settings.zFactors = zf.data();
    FramePtr frame;
    ASSERT_EQ(run(t, 3, frame), VYO_StatusOk);
    const float scale = referenceDistanceScale(20000000);
    // An odd step visits pixels with both z factors, and as 37 shares no divisor with 160, the 519
    // samples reach every column.
    for (std::size_t p = 0; p < pixels; p += 37) {
        const int r = int(p / columns), c = int(p % columns);
        const float d = float(codes[p]) * scale;
        EXPECT_EQ(pixel<float>(*frame->channels[0], r, c), d * 0.6f);
        EXPECT_EQ(pixel<float>(*frame->channels[1], r, c), d * 0.0f);
        // The z factor applies to z alone; x and y above are the plain products.
        EXPECT_EQ(pixel<float>(*frame->channels[2], r, c), zf[p] * (d * 0.8f));
    }
}

// Combinations of outputs no frame mode asks for take the pass that tests
// its pointers, and give the bits of the single conversions.
TEST_F(Acquire, AnyCombinationOfTargetsGivesTheSingleConversionsBits) {
    RawTransfer t = transfer({4, 1, 2});
    const RawBytes raw = t.bytes();
    std::vector<float> d1(pixels), a1(pixels), d(pixels), d2(pixels), a(pixels), x(pixels), y(pixels), z(pixels);
    std::vector<uint32_t> f1(pixels), f(pixels);
    int block = -1;
    // The single conversions give the reference arrays d1, a1 and f1; the empty filter settings
    // leave the distances unfiltered.
    ASSERT_TRUE(convertDistances(raw, d1.data(), {}, ws, block));
    ASSERT_TRUE(convertAmplitudes(raw, a1.data(), block));
    ASSERT_TRUE(convertFlags(raw, f1.data(), block));
    const DirectionArrays dir{defaultDirectionX, defaultDirectionY, defaultDirectionZ};
    UsedBlocks used;
    // Amplitudes are not named, so that target stays null and is not written. Null z factors mean
    // that z is the plain product, as the last check below expects.
    ASSERT_TRUE(convertPixels(raw, {.distances = d.data(), .flags = f.data(), .x = x.data(), .y = y.data(), .z = z.data()},
                              dir, nullptr, {}, ws, used));
    EXPECT_EQ(used.distances, 1);
    EXPECT_EQ(used.flags, 0);
    // An even window is refused by the filter: the distances stay unfiltered.
    UsedBlocks filtered;
    ASSERT_TRUE(convertPixels(raw, {.distances = d2.data(), .amplitudes = a.data()}, dir, nullptr, {1, 4}, ws, filtered));
    EXPECT_EQ(filtered.amplitudes, 2);
    // Both float and uint32_t take 4 bytes, so one byte count serves these four comparisons.
    EXPECT_EQ(std::memcmp(a.data(), a1.data(), pixels * 4), 0);
    EXPECT_EQ(std::memcmp(f.data(), f1.data(), pixels * 4), 0);
    EXPECT_EQ(std::memcmp(d.data(), d1.data(), pixels * 4), 0);
    EXPECT_EQ(std::memcmp(d2.data(), d1.data(), pixels * 4), 0);
    for (std::size_t p = 0; p < pixels; ++p) {
        ASSERT_TRUE(bitsEqual(x[p], d1[p] * defaultDirectionX[p])) << p;
        ASSERT_TRUE(bitsEqual(y[p], d1[p] * defaultDirectionY[p])) << p;
        ASSERT_TRUE(bitsEqual(z[p], d1[p] * defaultDirectionZ[p])) << p;
    }
}

TEST_F(Acquire, DefaultDirectionsKeepTheDistance) {
    const std::vector<uint16_t> codes = sceneCodes(22);
    RawTransfer t = transfer({1, 2, 4});
    t.fill(0, [&](int r, int c) { return codes[std::size_t(r) * columns + c]; });
    FramePtr frame;
    ASSERT_EQ(run(t, 3, frame), VYO_StatusOk);
    const float scale = referenceDistanceScale(20000000);
    for (std::size_t p = 0; p < pixels; ++p) {
        const int r = int(p / columns), c = int(p % columns);
        const double x = pixel<float>(*frame->channels[0], r, c), y = pixel<float>(*frame->channels[1], r, c),
                     z = pixel<float>(*frame->channels[2], r, c);
        const double d = float(codes[p]) * scale;
        // Holds because the default directions are unit vectors and the z factors are 1. The
        // relative part allows for float rounding; the small constant keeps the tolerance above
        // zero when the distance is 0.
        ASSERT_NEAR(std::sqrt(x * x + y * y + z * z), d, 1e-4 * d + 1e-7) << p;
    }
}

TEST_F(Acquire, FilteredDistancesMatchTheReference) {
    const std::vector<uint16_t> codes = sceneCodes(23);
    RawTransfer t = transfer({1, 2, 4});
    t.fill(0, [&](int r, int c) { return codes[std::size_t(r) * columns + c]; });
    const float scale = referenceDistanceScale(20000000);
    std::vector<float> plain(pixels);
    // The unfiltered distances, scaled as in the code under test, because the filtered results are
    // compared bit for bit.
    for (std::size_t p = 0; p < pixels; ++p) plain[p] = float(codes[p]) * scale;
    for (uint8_t w : {3, 5, 7}) {
        settings.filter = {1, w};
        std::vector<float> expected;
        // The reference gets filterCos and filterSin from the library's own header; other sine and
        // cosine functions could differ in the last bit and break the exact comparison.
        ASSERT_TRUE(referenceBilateralFilter(plain, expected, rows, columns, 20.0f, 30.0f, w, 0.01f, filterCos, filterSin));
        // Mode 1 shows the filtered distances themselves; mode 3 shows that coordinates are built
        // from the filtered distances and not the raw ones.
        for (int32_t mode : {1, 3}) {
            FramePtr frame;
            ASSERT_EQ(run(t, mode, frame), VYO_StatusOk);
            for (std::size_t p = 0; p < pixels; ++p) {
                const int r = int(p / columns), c = int(p % columns);
                const float got = mode == 1 ? pixel<float>(*frame->channels[0], r, c)
                                            : pixel<float>(*frame->channels[2], r, c);
                const float want = mode == 1 ? expected[p] : 1.0f * (expected[p] * defaultDirectionZ[p]);
                // The window is cast to int because a uint8_t would be streamed as a character.
                ASSERT_EQ(std::memcmp(&got, &want, 4), 0) << "mode " << mode << " w " << int(w) << " pixel " << p;
            }
        }
    }
}

} // namespace
} // namespace vyo::test
