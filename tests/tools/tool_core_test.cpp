// The vyo tool's parts that need no camera: frame-counter gap counting, the
// picture and point-cloud writers, argument parsing, the recording file.
#include <gtest/gtest.h>
#if VYO_TEST_PNG_READER
#include <png.h>
#endif

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/vyo/data_output.h"
#include "tools/vyo/frame_stats.h"
#include "tools/vyo/image_output.h"
#include "tools/vyo/recording_file.h"
#include "tools/vyo/stream_counters.h"
#include "tools/vyo/tool_support.h"

using namespace vyo::tool;

namespace {

// One run of a frame counter that is `bits` wide: `counters` are the values in order of arrival,
// `missed` the frames expected to be counted as lost between them.
struct GapCase {
    const char* name;
    int bits;
    std::vector<uint32_t> counters;
    uint64_t missed;
};

void PrintTo(const GapCase& c, std::ostream* os) { *os << c.name; }

class FrameStatsTest : public ::testing::TestWithParam<GapCase> {};

TEST_P(FrameStatsTest, CountsGapsNotWrapsOrRestarts) {
    const GapCase& c = GetParam();
    FrameStats s(c.bits);
    for (uint32_t counter : c.counters) s.add(counter);
    EXPECT_EQ(s.received, c.counters.size());
    EXPECT_EQ(s.missed, c.missed);
    EXPECT_EQ(s.last, c.counters.back());
}

// 1, 3, 4, 7 lacks 2, 5 and 6, so 3 are missed; 65535 then 2 in 16 bits lacks 0 and 1, so 2. A
// step from 500 to 3 would be 65038 missing frames if taken as a wrap, but has to count as a
// restart with none. 65535 then 0 is a wrap in 16 bits and a restart in 32; both expect 0.
INSTANTIATE_TEST_SUITE_P(Counters, FrameStatsTest,
                         ::testing::Values(GapCase{"consecutive", 16, {1, 2, 3}, 0},
                                           GapCase{"gaps", 16, {1, 3, 4, 7}, 3},
                                           GapCase{"wrap16", 16, {65534, 65535, 0, 1}, 0},
                                           GapCase{"gapAcrossWrap16", 16, {65535, 2}, 2},
                                           GapCase{"restart", 16, {500, 3}, 0},
                                           GapCase{"wrap32", 32, {0xFFFFFFFFu, 0, 1}, 0},
                                           GapCase{"gap32", 32, {10, 20}, 9},
                                           GapCase{"noWrapAt16In32Bits", 32, {65535, 0}, 0},
                                           GapCase{"repeated", 16, {5, 5, 6}, 0}),
                         [](const auto& info) { return info.param.name; });

struct CountersCase {
    const char* name;
    VYO_StreamStatistics statistics;
    bool ethernet;
    std::string line;
};

// Starts from all zeros, so a case names just the counters it needs. `more` is a plain function
// pointer: the lambdas passed must capture nothing.
VYO_StreamStatistics counters(uint64_t delivered, uint64_t datagrams,
                              void (*more)(VYO_StreamStatistics&) = [](VYO_StreamStatistics&) {}) {
    VYO_StreamStatistics s{};
    s.framesDelivered = delivered;
    s.datagramsReceived = datagrams;
    more(s);
    return s;
}

class StreamCountersLine : public ::testing::TestWithParam<CountersCase> {};

TEST_P(StreamCountersLine, ShowsTheFaultCountersThatAreNotZero) {
    EXPECT_EQ(streamCountersLine(GetParam().statistics, GetParam().ethernet), GetParam().line);
}

// Comparing whole lines pins the order, the wording and the separators. Fault counters that are
// zero leave no trace, and the USB case expects no datagram part at all, unlike the Ethernet ones.
INSTANTIATE_TEST_SUITE_P(
    Lines, StreamCountersLine,
    ::testing::Values(
        CountersCase{"clean", counters(40, 4440), true, "delivered 40 | datagrams 4440"},
        CountersCase{"faults", counters(38, 4400, [](VYO_StreamStatistics& s) {
                         s.framesIncomplete = 2;
                         s.datagramsCrcFailed = 1;
                         s.datagramsForeign = 7;
                     }),
                     true, "delivered 38 | datagrams 4400 | incomplete 2, crc failed 1, foreign 7"},
        CountersCase{"usb", counters(9, 0, [](VYO_StreamStatistics& s) { s.transferFailures = 3; }), false,
                     "delivered 9 | transfer failures 3"}),
    [](const auto& info) { return info.param.name; });

struct Rgb {
    int r, g, b;
    bool operator==(const Rgb&) const = default;
};

// A decoded picture, three bytes per pixel, rows from the top without padding. In a picture 640
// wide, at(10, 630) starts at byte (630 * 640 + 10) * 3 = 1209630. The caller keeps the
// coordinates inside the picture, so the tests assert its size first.
struct Picture {
    unsigned width = 0, height = 0;
    std::vector<uint8_t> rgb;
    Rgb at(unsigned x, unsigned y) const {
        const uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
        return {p[0], p[1], p[2]};
    }
};

#if VYO_TEST_PNG_READER
// libpng's simplified reader works in two steps: the first fills in the size, the format set
// between them makes it convert to RGB, and PNG_IMAGE_SIZE needs both before the buffer can be
// sized. EXPECT is used because ASSERT returns without a value, which this return type does not
// allow.
Picture readPng(const std::string& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    EXPECT_NE(png_image_begin_read_from_file(&image, path.c_str()), 0) << path;
    image.format = PNG_FORMAT_RGB;
    Picture p;
    p.width = image.width;
    p.height = image.height;
    p.rgb.resize(PNG_IMAGE_SIZE(image));
    EXPECT_NE(png_image_finish_read(&image, nullptr, p.rgb.data(), 0, nullptr), 0);
    return p;
}
#define SKIP_WITHOUT_PNG_READER()
#else
// Keeps the picture tests compiling; they skip before reaching it. The skip is a macro because
// GTEST_SKIP returns from the function it stands in, which has to be the test's own body.
Picture readPng(const std::string&) { return {}; }
#define SKIP_WITHOUT_PNG_READER() \
    GTEST_SKIP() << "no independent PNG reader (libpng) for this platform to check the picture with"
#endif

class OutputTest : public ::testing::Test {
protected:
    // Named after the running test, so tests run at the same time in separate processes do not
    // share a folder. TearDown removes it even after a failed ASSERT.
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("vyo_tool_core_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    void SetUp() override { std::filesystem::create_directories(dir); }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string file(const char* name) const { return (dir / name).string(); }
};

TEST_F(OutputTest, DistancePictureMapsNearToFarAndShowsMissingPixelsBlack) {
    SKIP_WITHOUT_PNG_READER();
    // 4 x 2 metres: nearest 1.0, farthest 4.0, one NaN and one 0 (no measurement).
    const std::vector<float> metres{1.0f, 2.0f, NAN, 3.0f, 0.0f, 2.5f, 3.5f, 4.0f};
    writeDistancePng(file("d.png"), {metres.data(), VYO_DataFormatFloat32, VYO_UnitMeter, 4, 2});
    const Picture p = readPng(file("d.png"));
    const unsigned s = 640 / 4; // small images are enlarged to 640 wide
    ASSERT_EQ(p.width, 4 * s);
    ASSERT_GT(p.height, 2 * s); // the scale bar lies below the image
    // Samples the middle of an enlarged pixel, away from its edges: with s = 160, pixel(3, 1)
    // reads column 560, row 240.
    auto pixel = [&](unsigned x, unsigned y) { return p.at(x * s + s / 2, y * s + s / 2); };
    EXPECT_EQ(pixel(2, 0), (Rgb{0, 0, 0}));
    EXPECT_EQ(pixel(0, 1), (Rgb{0, 0, 0}));
    // The bar spans the width but for 8-pixel margins, below an 8-pixel gap.
    EXPECT_EQ(pixel(0, 0), p.at(8, 2 * s + 10));           // nearest: the scale bar's left end
    EXPECT_EQ(pixel(3, 1), p.at(p.width - 9, 2 * s + 10)); // farthest: its right end
    EXPECT_NE(pixel(0, 0), pixel(3, 1));
    EXPECT_NE(pixel(1, 0), pixel(3, 0));

    // The same distances in millimetres give the same picture.
    const std::vector<uint16_t> mm{1000, 2000, 0, 3000, 0, 2500, 3500, 4000};
    writeDistancePng(file("mm.png"), {mm.data(), VYO_DataFormatUInt16, VYO_UnitMillimeter, 4, 2});
    const Picture q = readPng(file("mm.png"));
    EXPECT_EQ(q.width, p.width);
    EXPECT_EQ(q.rgb, p.rgb);
}

TEST_F(OutputTest, AmplitudePictureIsGreyAndBrightForStrongPixels) {
    SKIP_WITHOUT_PNG_READER();
    // Row by row: 0 and 100 above, 1000 and 4000 below, each enlarged to 320 x 320. `bright`
    // samples the 1000, not the 4000: it must already be white, so that one very strong pixel does
    // not darken the rest.
    const std::vector<uint16_t> a{0, 100, 1000, 4000};
    writeAmplitudePng(file("a.png"), {a.data(), VYO_DataFormatUInt16, VYO_UnitUnitless, 2, 2});
    const Picture p = readPng(file("a.png"));
    ASSERT_EQ(p.width, 640u);
    ASSERT_EQ(p.height, 640u);
    const Rgb dark = p.at(10, 10), bright = p.at(10, 630);
    EXPECT_EQ(dark, (Rgb{0, 0, 0}));
    EXPECT_EQ(bright, (Rgb{255, 255, 255}));
    const Rgb mid = p.at(630, 10); // 100: between the darkest and the 99th percentile
    EXPECT_TRUE(mid.r == mid.g && mid.g == mid.b && mid.r > 0 && mid.r < 255);
}

TEST_F(OutputTest, PointCloudKeepsMeasuredPointsAsLittleEndianFloats) {
    // Millimetres, signed 16-bit (an Ethernet camera's coordinates).
    const std::vector<int16_t> x{0, -1500, 0}, y{0, 250, 7}, z{0, 3000, 0};
    // The points are (0, 0, 0), (-1500, 250, 3000) and (0, 7, 0) in millimetres. The last one
    // stays, since a single coordinate other than 0 is enough to count as measured.
    const std::size_t n = writePointCloudPly(file("p.ply"), {x.data(), VYO_DataFormatSInt16, VYO_UnitMillimeter, 3, 1},
                                             {y.data(), VYO_DataFormatSInt16, VYO_UnitMillimeter, 3, 1},
                                             {z.data(), VYO_DataFormatSInt16, VYO_UnitMillimeter, 3, 1});
    EXPECT_EQ(n, 2u); // the all-zero point carries no measurement
    std::ifstream in(file("p.ply"), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::string header = "ply\nformat binary_little_endian 1.0\ncomment X/Y/Z in metres, written by vyo\n"
                               "element vertex 2\nproperty float x\nproperty float y\nproperty float z\nend_header\n";
    ASSERT_EQ(bytes.substr(0, header.size()), header);
    ASSERT_EQ(bytes.size(), header.size() + 2 * 12);
    auto value = [&](std::size_t i) {
        const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + header.size() + 4 * i);
        // Putting the value together from its bytes tests little-endian order on a host of any
        // byte order. The cast keeps a top byte of 128 or more from shifting into the sign of an
        // int.
        const uint32_t bits = p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
    };
    EXPECT_FLOAT_EQ(value(0), -1.5f);
    EXPECT_FLOAT_EQ(value(1), 0.25f);
    EXPECT_FLOAT_EQ(value(2), 3.0f);
    EXPECT_FLOAT_EQ(value(3), 0.0f);
    EXPECT_FLOAT_EQ(value(4), 0.007f);
    EXPECT_FLOAT_EQ(value(5), 0.0f);
}

TEST_F(OutputTest, PcdKeepsOnePointPerPixelWithNaNWhereNoneWasMeasured) {
    // Metres, float (a USB camera's coordinates): an all-zero and a NaN pixel carry no measurement.
    const std::vector<float> x{0.5f, 0.0f, NAN}, y{-0.25f, 0.0f, 1.0f}, z{2.0f, 0.0f, 3.0f};
    const std::vector<uint16_t> a{7, 8, 9};
    const ChannelView a16{a.data(), VYO_DataFormatUInt16, VYO_UnitUnitless, 3, 1};
    auto view = [](const std::vector<float>& v) {
        return ChannelView{v.data(), VYO_DataFormatFloat32, VYO_UnitMeter, 3, 1};
    };
    // Returns the measured points, here 1, while the header's WIDTH and POINTS stay at 3: the
    // cloud keeps the shape of the image, so a point's position tells its pixel.
    EXPECT_EQ(writePointCloudPcd(file("p.pcd"), view(x), view(y), view(z), &a16), 1u);
    std::ifstream in(file("p.pcd"), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::string header = "# .PCD v0.7 - Point Cloud Data file format\nVERSION 0.7\nFIELDS x y z intensity\n"
                               "SIZE 4 4 4 4\nTYPE F F F F\nCOUNT 1 1 1 1\nWIDTH 3\nHEIGHT 1\n"
                               "VIEWPOINT 0 0 0 1 0 0 0\nPOINTS 3\nDATA binary\n";
    ASSERT_EQ(bytes.substr(0, header.size()), header);
    ASSERT_EQ(bytes.size(), header.size() + 3 * 16);
    std::vector<float> v(12);
    std::memcpy(v.data(), bytes.data() + header.size(), 48);
    EXPECT_EQ((std::vector<float>{v[0], v[1], v[2], v[3]}), (std::vector<float>{0.5f, -0.25f, 2.0f, 7.0f}));
    // A point's four floats start at v[4 * point]. The NaNs need isnan, as NaN equals nothing,
    // itself included. The intensity, 8 or 9, has to survive although the position is missing.
    for (int point : {1, 2}) {
        for (int k = 0; k < 3; ++k) EXPECT_TRUE(std::isnan(v[4 * point + k])) << point;
        EXPECT_EQ(v[4 * point + 3], 8.0f + static_cast<float>(point - 1)); // the intensity stays
    }
}

// Every pixel format the tool reads, from an unaligned buffer, in metres
// for millimetre units; a format it cannot read is refused, an empty channel is empty.
TEST(ChannelValues, EveryFormatReadUnalignedAndMillimetresScaled) {
    const uint16_t u16[] = {0, 65535};
    const int16_t s16[] = {-32768, 1234};
    const uint32_t u32[] = {4000000000u, 7};
    const float f32[] = {-1.5f, 2.25f};
    struct Case {
        VYO_DataFormat format;
        VYO_Unit unit;
        const void* pixels;
        std::size_t bytes;
        std::vector<double> expected;
    };
    const Case cases[] = {
        {VYO_DataFormatUInt16, VYO_UnitMillimeter, u16, sizeof u16, {0.0, 65535 * 0.001}},
        {VYO_DataFormatAux0x42, VYO_UnitUnitless, u16, sizeof u16, {0.0, 65535.0}},
        {VYO_DataFormatSInt16, VYO_UnitMillimeter, s16, sizeof s16, {-32768 * 0.001, 1234 * 0.001}},
        {VYO_DataFormatUInt32, VYO_UnitUnitless, u32, sizeof u32, {4000000000.0, 7.0}},
        {VYO_DataFormatFloat32, VYO_UnitMeter, f32, sizeof f32, {-1.5, 2.25}},
    };
    for (const Case& c : cases) {
        // One byte more than the pixels need, so that they can start at offset 1, where reading
        // them through a pointer to their own type would be misaligned.
        std::vector<uint8_t> storage(c.bytes + 1);
        std::memcpy(storage.data() + 1, c.pixels, c.bytes); // an odd address
        // Compared exactly: the expected values are products with 0.001 in double, so a reader
        // that divides by 1000 or goes through float could differ in the last digits. 4000000000
        // and -32768 show a wrong sign or width.
        EXPECT_EQ(channelValues({storage.data() + 1, c.format, c.unit, 2, 1}), c.expected) << c.format;
    }
    EXPECT_THROW(channelValues({u16, 0x7F, VYO_UnitUnitless, 2, 1}), std::runtime_error);
    EXPECT_THROW(channelValues({nullptr, VYO_DataFormatFloat32, VYO_UnitMeter, 2, 1}), std::runtime_error);
    // An empty size comes before the other checks: neither the null pointer nor the unknown format
    // may throw here, though each does above with 2 x 1 pixels.
    EXPECT_TRUE(channelValues({nullptr, 0x7F, VYO_UnitUnitless, 0, 0}).empty());
}

TEST_F(OutputTest, NpyHeaderIsAlignedAndNamesTypeAndShape) {
    struct Case {
        VYO_DataFormat format;
        const char* descr;
    };
    for (const Case& c : {Case{VYO_DataFormatUInt16, "<u2"}, Case{VYO_DataFormatSInt16, "<i2"},
                          Case{VYO_DataFormatUInt32, "<u4"}, Case{VYO_DataFormatFloat32, "<f4"}}) {
        // The low four bits of these formats serve as bytes per pixel, so a two-byte format gets 3
        // * 2 * 2 = 12 bytes.
        const std::vector<uint8_t> data(3 * 2 * (c.format & 0xF), 0xA5);
        writeNpy(file("c.npy"), {data.data(), c.format, VYO_UnitUnitless, 3, 2});
        std::ifstream in(file("c.npy"), std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        ASSERT_GE(bytes.size(), 10u);
        EXPECT_EQ(bytes.substr(0, 8), std::string("\x93NUMPY\x01\x00", 8));
        const std::size_t headerLen = static_cast<uint8_t>(bytes[8]) | static_cast<uint8_t>(bytes[9]) << 8;
        // The 10 bytes before the dictionary count too: a header length of 118 gives 128. The
        // padding ends in a newline and follows the dictionary, so its text is compared as a
        // prefix. The shape is rows first, (2, 3) for 3 wide and 2 high.
        EXPECT_EQ((10 + headerLen) % 64, 0u) << c.descr;
        const std::string dict = bytes.substr(10, headerLen);
        const std::string expected = std::string("{'descr': '") + c.descr + "', 'fortran_order': False, 'shape': (2, 3), }";
        EXPECT_EQ(dict.rfind(expected, 0), 0u) << dict;
        EXPECT_EQ(dict.back(), '\n');
        EXPECT_EQ(bytes.substr(10 + headerLen), std::string(data.begin(), data.end())) << c.descr;
    }
}

TEST(ArgumentParsing, NumbersAndAddresses) {
    EXPECT_EQ(parseU32("0x1E6", "r"), 486u);
    EXPECT_EQ(parseU32("4294967295", "r"), 0xFFFFFFFFu);
    EXPECT_EQ(parseU32("010", "r"), 10u); // decimal, not octal
    // Bad in turn: no digits, a prefix without digits, a sign, 2^32, a trailing letter, more than
    // 32 bits in hex, and a leading space. strtoul alone would let the sign and the space through.
    for (const char* bad : {"", "0x", "-1", "4294967296", "12a", "0x1FFFFFFFF", " 5"}) {
        EXPECT_THROW(parseU32(bad, "r"), ToolError) << bad;
    }
    const HostPort hp = parseHostPort("192.168.0.10:10001", "--tcp");
    EXPECT_EQ(hp.ip, (std::array<uint8_t, 4>{192, 168, 0, 10}));
    EXPECT_EQ(hp.port, 10001);
    EXPECT_EQ(parseHostPort("255.255.255.255:65535", "--tcp").ip, (std::array<uint8_t, 4>{255, 255, 255, 255}));
    EXPECT_EQ(parseHostPort("0.0.0.0:1", "--tcp").ip, (std::array<uint8_t, 4>{0, 0, 0, 0}));
    // A port has to lie in 1 to 65535 and an address has to be four plain decimal numbers up to
    // 255. Leading zeros are refused; some parsers read them as octal.
    for (const char* bad : {"192.168.0.10", "host:80", "1.2.3.4:0", "1.2.3.4:65536", "1.2.3:80", ":80", "256.1.1.1:80",
                            "1.2.3.4.5:80", "01.2.3.4:80", "1..3.4:80", "1.2.3.4 :80", "1.2.3.0004:80"}) {
        EXPECT_THROW(parseHostPort(bad, "--tcp"), ToolError) << bad;
    }
}

// Recordings: three stand-in frames (each starting as a serialized frame does)
// written through the writer, then damaged the way a disk or a copy does.
struct RecordingDamage {
    const char* name;
    void (*damage)(std::vector<uint8_t>& file, const std::vector<std::size_t>& records);
    std::vector<std::pair<RecordEntry::Kind, std::size_t>> expected; // kind and frame number, in order
    bool lengthDamaged;                                               // of the damaged entry, if any
};

void PrintTo(const RecordingDamage& c, std::ostream* os) { *os << c.name; }

class RecordingFileTest : public ::testing::TestWithParam<RecordingDamage> {};

// 43 bytes: 3 fixed ones, then 40 that count up from seed * 31, wrapping at 256. The three seeds
// used give different contents, so a frame read back in the wrong place shows.
std::vector<uint8_t> standInFrame(uint8_t seed) {
    std::vector<uint8_t> f{0x05, 0xB1, 0x01};
    for (int i = 0; i < 40; ++i) f.push_back(static_cast<uint8_t>(seed * 31 + i));
    return f;
}

// Writes three frames, reads the file back into memory, checks it while intact, damages the copy
// and walks it with the reader. A frame entry has to match its original bytes and offset; a
// damaged one keeps its number, so that the frames after it are still counted right.
TEST_P(RecordingFileTest, EachDamagedFrameIsNamedAndTheRestRead) {
    const std::string path = ::testing::TempDir() + "vyo_recording_" + GetParam().name + ".vyo";
    std::vector<std::vector<uint8_t>> frames{standInFrame(1), standInFrame(2), standInFrame(3)};
    {
        RecordingWriter w(path);
        ASSERT_TRUE(w.ok());
        for (const auto& f : frames) ASSERT_TRUE(w.write(f));
        EXPECT_EQ(w.bytes(), recordingHeaderSize + 3 * (recordHeaderSize + frames[0].size()));
        ASSERT_TRUE(w.close());
    }
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    in.close();
    std::remove(path.c_str());
    ASSERT_EQ(recordingFormat(file), RecordingFormat::checked);
    std::vector<std::size_t> records;
    for (std::size_t i = 0; i < 3; ++i) records.push_back(recordingHeaderSize + i * (recordHeaderSize + 43));
    GetParam().damage(file, records);

    RecordingReader reader(file);
    RecordEntry e;
    std::vector<std::pair<RecordEntry::Kind, std::size_t>> got;
    while (reader.next(e)) {
        got.emplace_back(e.kind, e.index);
        if (e.kind == RecordEntry::frame) {
            EXPECT_EQ(std::vector<uint8_t>(e.bytes.begin(), e.bytes.end()), frames.at(e.index)) << e.index;
            EXPECT_EQ(e.offset, records.at(e.index));
        } else {
            EXPECT_EQ(e.lengthDamaged, GetParam().lengthDamaged);
        }
    }
    EXPECT_EQ(got, GetParam().expected);
}

using K = RecordEntry;
// A damaged length must not lose the records behind it: lowering a record's first byte by 5 would
// have a reader that relies on it look for the next one too early, and 0x7F in its fourth byte
// would send it past the end. Both expect the later frames intact and lengthDamaged true. A cut
// leaves a truncated entry, even with just 5 bytes of the last record remaining.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordingFileTest,
    ::testing::Values(
        RecordingDamage{"Intact", [](auto&, const auto&) {}, {{K::frame, 0}, {K::frame, 1}, {K::frame, 2}}, false},
        RecordingDamage{"FourBytesInsideAFrame",
                        [](auto& f, const auto& r) {
                            for (int i = 0; i < 4; ++i) f[r[1] + 20 + i] ^= 0x5A;
                        },
                        {{K::frame, 0}, {K::damaged, 1}, {K::frame, 2}}, false},
        RecordingDamage{"TwoFramesInARow",
                        [](auto& f, const auto& r) {
                            f[r[0] + 30] ^= 1;
                            f[r[1] + 30] ^= 1;
                        },
                        {{K::damaged, 0}, {K::damaged, 1}, {K::frame, 2}}, false},
        RecordingDamage{"DamageInTheLastFrame", [](auto& f, const auto&) { f.back() ^= 1; },
                        {{K::frame, 0}, {K::frame, 1}, {K::damaged, 2}}, false},
        RecordingDamage{"ALengthThatStillFits", [](auto& f, const auto& r) { f[r[0]] -= 5; },
                        {{K::damaged, 0}, {K::frame, 1}, {K::frame, 2}}, true},
        RecordingDamage{"ALengthPastTheEnd", [](auto& f, const auto& r) { f[r[1] + 3] = 0x7F; },
                        {{K::frame, 0}, {K::damaged, 1}, {K::frame, 2}}, true},
        RecordingDamage{"LastFrameCutShort", [](auto& f, const auto&) { f.resize(f.size() - 10); },
                        {{K::frame, 0}, {K::frame, 1}, {K::truncated, 2}}, false},
        RecordingDamage{"CutInsideARecordHeader", [](auto& f, const auto& r) { f.resize(r[2] + 5); },
                        {{K::frame, 0}, {K::frame, 1}, {K::truncated, 2}}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RecordingFormat, OlderRecordingsAndForeignFilesAreTold) {
    EXPECT_EQ(recordingFormat(standInFrame(1)), RecordingFormat::plain);
    // Eight bytes of signature, then the version: 2 is told as newer, 1 as checked. A bare frame
    // without the signature is plain, and its first two bytes swapped make it unknown.
    std::vector<uint8_t> newer{'V', 'Y', 'O', 'R', 'E', 'C', '\r', '\n', 2, 0, 0, 0};
    EXPECT_EQ(recordingFormat(newer), RecordingFormat::newer);
    newer[8] = 1;
    EXPECT_EQ(recordingFormat(newer), RecordingFormat::checked);
    EXPECT_EQ(recordingFormat(std::vector<uint8_t>{0xB1, 0x05, 0x01, 0}), RecordingFormat::unknown);
    // A header damaged in text-mode copying (CR LF made LF) is no recording.
    std::vector<uint8_t> lf{'V', 'Y', 'O', 'R', 'E', 'C', '\n', 1, 0, 0, 0, 0};
    // Without the CR the version moves from offset 8 to 7, so the eight signature bytes no longer
    // match.
    EXPECT_EQ(recordingFormat(lf), RecordingFormat::unknown);
}

} // namespace
