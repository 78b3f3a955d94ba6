// decodeFrame: the channels of every image mode, the axis conversion and
// reordering, the header values, the refusals and the length bounds.
#include <gtest/gtest.h>

#include <cstring>

#include "common/frame.h"
#include "net/frame_decoder.h"
#include "test_encoder.h"

namespace vyo::net {
namespace {

using test::encodeFrame;
using test::FrameHeaderSpec;

// Wraps decodeFrame for the other tests. The output starts at a bogus non-null address, so the
// null check below can only pass if decodeFrame itself clears the pointer when it refuses the
// bytes. A decoded frame goes into a FramePtr; a refusal gives an empty one, and callers that need
// the reason pass status.
FramePtr decode(const std::vector<uint8_t>& bytes, VYO_Status* status = nullptr) {
    VYO_Frame* f = reinterpret_cast<VYO_Frame*>(0x1);
    VYO_Status s = decodeFrame(bytes, &f);
    if (status != nullptr) *status = s;
    if (s != VYO_StatusOk) {
        EXPECT_EQ(f, nullptr);
    }
    return FramePtr(s == VYO_StatusOk ? f : nullptr);
}

// Builds the expected bytes of a sign-flipped image by treating it as 16-bit values in host byte
// order. memcpy is used because the byte buffer has no alignment or type guarantee for int16_t.
// The loop condition i + 1 < size() keeps reads inside the buffer; with an odd size the last
// output byte stays 0.
std::vector<uint8_t> negated(const std::vector<uint8_t>& image) {
    std::vector<uint8_t> out(image.size());
    for (size_t i = 0; i + 1 < image.size(); i += 2) {
        int16_t v;
        std::memcpy(&v, &image[i], 2);
        // The negation happens in 32 bits because -(-32768) = 32768 does not fit in int16_t. That
        // one value is mapped back to -32768, so it comes out unchanged, while 32767 becomes
        // -32767.
        int32_t n = -static_cast<int32_t>(v);
        if (n == 32768) n = -32768;
        int16_t w = static_cast<int16_t>(n);
        std::memcpy(&out[i], &w, 2);
    }
    return out;
}

// One output channel: what it is and which camera image (position) it holds.
struct Out {
    VYO_ChannelId id;
    VYO_DataFormat format;
    VYO_Unit unit;
    // An index into the images as the camera sends them, not into the output channels. In mode 3
    // output channel 0 has source 1, which is how the table expresses reordering.
    int source;      // camera image position; -1: no bytes
    bool negate = false;
    bool aux = false; // the channel-4096 resolution
};

// One image mode with its expected channels in output order. The test reads exactly four entries
// of out, so each mode needs four, with source -1 for a channel that carries no bytes.
struct ModeCase {
    uint16_t mode;
    std::vector<Out> out;
};

// The expected frames, written out per mode (camera positions 0..3 with the
// channel-4096 image present and 3 x 5 pixels).
std::vector<ModeCase> modeCases() {
    const std::vector<Out> m0{{1, 0x12, 3, 0}, {2, 0x12, 0, 1}, {32, 0x12, 4, 2}, {2, 0x12, 0, 3}};
    // The third entry sets aux, so its image is 3 x 5 x 2 = 30 bytes while its neighbours have 4 x
    // 2 x 2 = 16. The last entry has format 0 and no source, so it adds nothing to the payload.
    const std::vector<Out> m2{{1, 0x12, 3, 0}, {2, 0x12, 0, 1}, {4096, 0x42, 0, 2, false, true}, {0, 0, 0, -1}};
    // The camera sends the image with id 16 first, but it is expected third. Camera images 1 and 2
    // move to the front and are negated; image 3 stays where it is.
    const std::vector<Out> m3{{4, 0x22, 3, 1, true}, {8, 0x22, 3, 2, true}, {16, 0x22, 3, 0}, {2, 0x12, 0, 3}};
    std::vector<Out> m5 = m3;
    // Mode 5 differs from mode 3 only in its last channel, which has id 64 instead of 2.
    m5[3] = {64, 0x12, 0, 3};
    return {
        {0, m0},
        {1, m0},
        {2, m2},
        {3, m3},
        {4, m3},
        {5, m5},
        {6, {{1, 0x12, 3, 0}, {4096, 0x12, 0, 1, false, true}, {512, 0x12, 0, 2}, {1024, 0x12, 0, 3}}},
        {7, {{128, 0x12, 0, 0}, {256, 0x12, 0, 1}, {512, 0x12, 0, 2}, {1024, 0x12, 0, 3}}},
        {8, {{1024, 0x12, 0, 0}, {512, 0x12, 0, 1}, {256, 0x12, 0, 2}, {128, 0x12, 0, 3}}},
        {9, {{1, 0x12, 3, 0}, {4, 0x22, 3, 2, true}, {8, 0x22, 3, 3, true}, {16, 0x22, 3, 1}}},
        {10, {{16, 0x22, 3, 0}, {2, 0x12, 0, 1}, {2048, 0x12, 0, 2}, {2048, 0x12, 0, 3}}},
        {11, {{2048, 0x12, 0, 0}, {2048, 0x12, 0, 1}, {2048, 0x12, 0, 2}, {2048, 0x12, 0, 3}}},
        {12, m2},
        {13, {{1, 0x12, 0, 0}, {2, 0x12, 0, 1}, {32, 0x12, 0, 2}, {2, 0x12, 0, 3}}},
        {14, {{0, 0, 0, -1}, {0, 0, 0, -1}, {0, 0, 0, -1}, {0, 0, 0, -1}}},
        {31, {{0, 0, 0, -1}, {0, 0, 0, -1}, {0, 0, 0, -1}, {0, 0, 0, -1}}},
    };
}

class ImageModes : public ::testing::TestWithParam<ModeCase> {};

// Builds a payload in camera order from the table entry, decodes it, and compares every output
// channel with the image its source names. The 4 x 2 main size and the 3 x 5 second size differ in
// both directions, so a mixed-up resolution shows in xRes, yRes and the data length.
TEST_P(ImageModes, ChannelsFollowTheModeTable) {
    const ModeCase& k = GetParam();
    FrameHeaderSpec h{.width = 4, .height = 2, .imageCount = 4, .imageMode = k.mode, .extension = true,
                      .integrationTime = 1234, .modulationFrequency = 2000, .has4096 = 1, .width4096 = 3,
                      .height4096 = 5};
    // Camera images in position order, sized by the channel that takes each.
    std::vector<std::vector<uint8_t>> images(4);
    for (const Out& o : k.out) {
        if (o.source < 0) continue;
        size_t pixels = o.aux ? 15 : 8;
        // The low four bits of the format serve as the bytes per pixel: 0x12 & 0xF = 2, so 8
        // pixels give 16 bytes. The seed depends on the source, which gives each image its own
        // pattern and makes a swapped pair visible.
        images[o.source] = test::patternBytes(pixels * (o.format & 0xF), 100 + o.source);
    }
    std::vector<uint8_t> all;
    // Joins the images by camera position, whatever the channel order was. Positions without a
    // source are still empty vectors and add no bytes, so modes 14 and 31 are encoded with no
    // image data at all.
    for (auto& img : images) all.insert(all.end(), img.begin(), img.end());
    FramePtr f = decode(encodeFrame(h, all));
    ASSERT_TRUE(f);
    ASSERT_EQ(f->channelCount, 4);
    // Aborting on a wrong channelCount above matters here, because the loop indexes four channels
    // without checking again.
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const VYO_Channel& c = *f->channels[i];
        const Out& o = k.out[i];
        EXPECT_EQ(c.id, o.id);
        EXPECT_EQ(c.dataFormat, o.format);
        EXPECT_EQ(c.unit, o.unit);
        EXPECT_EQ(c.xRes, o.aux ? 3 : 4);
        EXPECT_EQ(c.yRes, o.aux ? 5 : 2);
        EXPECT_EQ(c.integrationTime, 1234u);
        EXPECT_EQ(c.modulationFrequency, 2000u);
        // The copy takes its length from channelDataSize, so the vector comparison below checks
        // the size as well as the content. For a channel without a source the length must be 0.
        std::vector<uint8_t> data(c.data, c.data + channelDataSize(c));
        if (o.source < 0) {
            EXPECT_TRUE(data.empty());
        } else {
            EXPECT_EQ(data, o.negate ? negated(images[o.source]) : images[o.source]);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllModes, ImageModes, ::testing::ValuesIn(modeCases()),
                         [](const auto& info) { return "Mode" + std::to_string(info.param.mode); });

// Packs the values as consecutive int16_t in host byte order, the same layout negated() and the
// values lambda read back. Five values give 10 bytes.
std::vector<uint8_t> int16Image(std::initializer_list<int16_t> values) {
    std::vector<uint8_t> b(values.size() * 2);
    size_t i = 0;
    for (int16_t v : values) std::memcpy(&b[2 * i++], &v, 2);
    return b;
}

// Checks the conversion with literal numbers, independently of negated(). Output X is the negated
// second image, output Y the negated third, and output Z the first image unchanged. For example
// the third image's 5, -5, 100 must appear in Y as -5, 5, -100, and -32768 must stay -32768
// wherever a sign is flipped.
TEST(FrameDecoding, AxisConversionValues) {
    // Mode 3, one row of five pixels: camera X, Y, Z images.
    const auto camX = int16Image({0, 1, -1, 32767, -32768});
    const auto camY = int16Image({0, 1, -1, 32767, -32768});
    const auto camZ = int16Image({5, -5, 100, -32767, -32768});
    std::vector<uint8_t> all = camX;
    all.insert(all.end(), camY.begin(), camY.end());
    all.insert(all.end(), camZ.begin(), camZ.end());
    FramePtr f = decode(encodeFrame({.width = 5, .height = 1, .imageCount = 3, .imageMode = 3}, all));
    ASSERT_TRUE(f);
    ASSERT_EQ(f->channelCount, 3);
    // Reads xRes values only, which is the whole channel because the frame has a single row.
    auto values = [](const VYO_Channel* c) {
        std::vector<int16_t> v(c->xRes);
        std::memcpy(v.data(), c->data, v.size() * 2);
        return v;
    };
    EXPECT_EQ(f->channels[0]->id, VYO_ChannelIdX);
    EXPECT_EQ(values(f->channels[0]), (std::vector<int16_t>{0, -1, 1, -32767, -32768}));
    EXPECT_EQ(f->channels[1]->id, VYO_ChannelIdY);
    EXPECT_EQ(values(f->channels[1]), (std::vector<int16_t>{-5, 5, -100, 32767, -32768}));
    EXPECT_EQ(f->channels[2]->id, VYO_ChannelIdZ);
    EXPECT_EQ(values(f->channels[2]), (std::vector<int16_t>{0, 1, -1, 32767, -32768}));
}

// Each image is 160 x 120 pixels of 2 bytes, which is 38400, so three of them fill the payload
// exactly. Only ids, sizes, format and unit are checked here; the values are covered by the tests
// above.
TEST(FrameDecoding, Mode3At160x120GivesXYZOf38400Bytes) {
    std::vector<uint8_t> all = test::patternBytes(3 * 38400, 9);
    FramePtr f = decode(encodeFrame({.width = 160, .height = 120, .imageCount = 3, .imageMode = 3}, all));
    ASSERT_TRUE(f);
    ASSERT_EQ(f->channelCount, 3);
    const VYO_ChannelId ids[] = {VYO_ChannelIdX, VYO_ChannelIdY, VYO_ChannelIdZ};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(f->channels[i]->id, ids[i]);
        EXPECT_EQ(channelDataSize(*f->channels[i]), 38400u);
        EXPECT_EQ(f->channels[i]->dataFormat, VYO_DataFormatSInt16);
        EXPECT_EQ(f->channels[i]->unit, VYO_UnitMillimeter);
    }
}

// Reordering needs every image the mode's order refers to. With one image in mode 3, the first
// channel therefore stays Z, the first camera image, instead of becoming X.
TEST(FrameDecoding, FewerImagesThanTheModeSkipsReordering) {
    FramePtr f = decode(encodeFrame({.width = 2, .height = 2, .imageCount = 1, .imageMode = 3},
                                    test::patternBytes(8, 1)));
    ASSERT_TRUE(f);
    ASSERT_EQ(f->channelCount, 1);
    EXPECT_EQ(f->channels[0]->id, VYO_ChannelIdZ);
    // Mode 9 describes four images and its order puts the one at position 1 last. With only three
    // present, the channels keep camera order: distance, Z, X rather than distance, X, Y, Z.
    f = decode(encodeFrame({.width = 2, .height = 2, .imageCount = 3, .imageMode = 9}, test::patternBytes(24, 1)));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->channels[0]->id, VYO_ChannelIdDistance);
    EXPECT_EQ(f->channels[1]->id, VYO_ChannelIdZ);
    EXPECT_EQ(f->channels[2]->id, VYO_ChannelIdX);
}

// Runs the same mode twice, with has4096 off and then on. In the first run the payload is two
// images of 4 x 2 x 2 = 16 bytes, 32 in total, although the header carries 640 x 480; those
// dimensions must not count towards the expected length.
TEST(FrameDecoding, Channel4096OnlyWhenAnnounced) {
    // Without byte 37 the third image has format 0 and no bytes.
    FramePtr f = decode(encodeFrame({.width = 4, .height = 2, .imageCount = 3, .imageMode = 2, .extension = true,
                                     .has4096 = 0, .width4096 = 640, .height4096 = 480},
                                    test::patternBytes(32, 1)));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->channels[2]->id, VYO_ChannelIdAux4096);
    EXPECT_EQ(f->channels[2]->dataFormat, 0);
    EXPECT_EQ(channelDataSize(*f->channels[2]), 0u);
    // Now the third image adds 640 x 480 x 2 = 614400 bytes after the first 32. The other channels
    // must keep the main resolution, which the last two checks confirm.
    f = decode(encodeFrame({.width = 4, .height = 2, .imageCount = 3, .imageMode = 2, .extension = true,
                            .has4096 = 1, .width4096 = 640, .height4096 = 480},
                           test::patternBytes(32 + 640 * 480 * 2, 1)));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->channels[2]->dataFormat, VYO_DataFormatAux0x42);
    EXPECT_EQ(f->channels[2]->xRes, 640);
    EXPECT_EQ(f->channels[2]->yRes, 480);
    EXPECT_EQ(channelDataSize(*f->channels[2]), 640u * 480 * 2);
    EXPECT_EQ(f->channels[0]->xRes, 4);
    EXPECT_EQ(f->channels[1]->yRes, 2);
}

// Sends a header without images and checks each converted value. The time stamp and counter use
// different values in every byte, so a wrong byte order or a truncated read would show.
TEST(FrameDecoding, HeaderValues) {
    // The firmware word packs the major number from bit 11, the minor from bit 6 and the last
    // number in bits 0 to 4. Bit 5 is set on purpose: it must not leak into the 30, which would
    // otherwise read as 62.
    FramePtr f = decode(encodeFrame({.timeStamp = 0xA1B2C3D4, .frameCounter = 0xBEEF, .temperature1 = 75,
                                     .temperature2 = 255, .firmware = (21 << 11) | (17 << 6) | (1 << 5) | 30,
                                     .extension = true, .temperature3 = 0},
                                    {}));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->timeStamp, 0xA1B2C3D4u);
    EXPECT_EQ(f->frameCounter, 0xBEEFu);
    // A raw temperature is shifted by 50: 75 gives 25 degrees and 0 gives -50. The raw value 255
    // is the exception and comes out as 255, not 205.
    EXPECT_FLOAT_EQ(f->temperature1, 25.0f);
    EXPECT_FLOAT_EQ(f->temperature2, 255.0f);
    EXPECT_FLOAT_EQ(f->temperature3, -50.0f);
    EXPECT_EQ(f->firmwareVersionMajor, 21);
    EXPECT_EQ(f->firmwareVersionMinor, 17);
    EXPECT_EQ(f->firmwareVersionNonFunc, 30);
    EXPECT_EQ(f->channelCount, 0);
}

TEST(FrameDecoding, WithoutExtensionTheExtensionValuesAreZero) {
    FrameHeaderSpec h{.width = 2, .height = 1, .imageCount = 1, .imageMode = 0, .extension = false};
    auto bytes = encodeFrame(h, test::patternBytes(4, 3));
    // Extension values in place but no mark: they must not be read.
    bytes[32] = 0x12;
    bytes[34] = 0x34;
    bytes[36] = 99;
    bytes[62] = bytes[63] = 0;
    // The checksum covers the 60 bytes from offset 2 to 61, which include the three bytes just
    // changed. It has to be computed again and stored high byte first, or the frame would be
    // refused before the extension values matter.
    uint16_t crc = test::referenceCrc16(bytes.data() + 2, 60);
    bytes[62] = static_cast<uint8_t>(crc >> 8);
    bytes[63] = static_cast<uint8_t>(crc);
    FramePtr f = decode(bytes);
    ASSERT_TRUE(f);
    // The result is a plain 0, not the -50 that a raw 0 gives when the extension is present.
    EXPECT_EQ(f->temperature3, 0.0f);
    EXPECT_EQ(f->channels[0]->integrationTime, 0u);
    EXPECT_EQ(f->channels[0]->modulationFrequency, 0u);
}

struct RefusalCase {
    const char* name;
    std::vector<uint8_t> bytes;
    VYO_Status expected;
};

// Produces a header whose stored checksum is arithmetically correct and equal to 0xFFFF, so its
// refusal must come from that value itself and not from a mismatch. Bytes 50 and 51 lie inside the
// checksummed range, which is why varying them changes the result. If the search finds nothing,
// the test is marked as failed and an empty vector is returned.
std::vector<uint8_t> headerWithCrcFFFF() {
    // Vary two unread bytes until the correct checksum happens to be 0xFFFF.
    for (uint32_t v = 0; v < 0x10000; ++v) {
        auto b = encodeFrame({}, {});
        b[50] = static_cast<uint8_t>(v >> 8);
        b[51] = static_cast<uint8_t>(v);
        if (test::referenceCrc16(b.data() + 2, 60) == 0xFFFF) {
            b[62] = b[63] = 0xFF;
            return b;
        }
    }
    ADD_FAILURE() << "no header with checksum 0xFFFF found";
    return {};
}

// Each entry spoils one thing, except the first, which has a wrong version and a wrong checksum
// together. Expecting the version status there fixes the order: the version is judged before the
// checksum.
std::vector<RefusalCase> refusalCases() {
    const FrameHeaderSpec oneImage{.width = 4, .height = 2, .imageCount = 2, .imageMode = 7};
    // Two images of 4 x 2 x 2 = 16 bytes need 32 bytes of data. Removing the last byte leaves the
    // header intact, so only the image length check can object.
    auto full = encodeFrame(oneImage, test::patternBytes(32, 1));
    auto cut = full;
    cut.pop_back();
    auto header = encodeFrame({}, {});
    return {
        {"Version2EvenWithBadChecksum", encodeFrame({.version = 2, .breakChecksum = true}, {}),
         VYO_StatusInvalidProtocolVersion},
        {"WrongChecksum", encodeFrame({.breakChecksum = true}, {}), VYO_StatusProtocolViolation},
        {"ChecksumFieldFFFF", encodeFrame({.checksumFFFF = true}, {}), VYO_StatusProtocolViolation},
        {"CorrectChecksumIsFFFF", headerWithCrcFFFF(), VYO_StatusProtocolViolation},
        {"Empty", {}, VYO_StatusUnexpectedDataFormat},
        {"HeaderOneByteShort", std::vector<uint8_t>(header.begin(), header.end() - 1), VYO_StatusUnexpectedDataFormat},
        {"ImagesOneByteShort", cut, VYO_StatusUnexpectedDataFormat},
        {"HugeImagesClaimed",
         encodeFrame({.width = 65535, .height = 65535, .imageCount = 255, .imageMode = 3}, test::patternBytes(100, 1)),
         VYO_StatusUnexpectedDataFormat},
    };
}

class Refusals : public ::testing::TestWithParam<RefusalCase> {};

// The status starts as Ok, which no case expects, so a value that was never written back would
// fail. The check that the output pointer was cleared sits inside decode().
TEST_P(Refusals, StatusAndNoFrame) {
    VYO_Status s = VYO_StatusOk;
    FramePtr f = decode(GetParam().bytes, &s);
    EXPECT_EQ(s, GetParam().expected);
    EXPECT_FALSE(f);
}

INSTANTIATE_TEST_SUITE_P(Cases, Refusals, ::testing::ValuesIn(refusalCases()),
                         [](const auto& info) { return info.param.name; });

// The length check is a lower bound: 32 image bytes are enough for the two images, and a 33rd is
// ignored rather than refused.
TEST(FrameDecoding, ExactLengthAndTrailingBytesAreAccepted) {
    const FrameHeaderSpec h{.width = 4, .height = 2, .imageCount = 2, .imageMode = 7};
    auto bytes = encodeFrame(h, test::patternBytes(32, 1));
    EXPECT_TRUE(decode(bytes));
    bytes.push_back(0);
    EXPECT_TRUE(decode(bytes));
}

} // namespace
} // namespace vyo::net
