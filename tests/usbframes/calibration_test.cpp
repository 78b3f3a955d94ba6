// Calibration data: the calibration file, the zFactors text, the wiggling
// payload and the built-in default directions.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>

#include "usbframes/calibration.h"
#include "usbframes/default_directions.h"
#include "testkit/raw_transfer_builder.h"

namespace vyo::test {
namespace {

// ---- calibration file ----

struct CalibFile {
    // 50 header bytes plus 6 bytes for each of the 19200 pixels make 115250, the shortest length
    // the parser accepts.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(115250, 0);
    // Stores the low byte first whatever the byte order of the host, so 0xF011 becomes 11 F0.
    // Writing single bytes also avoids any alignment demand on the offset.
    void put16(std::size_t at, uint16_t v) {
        bytes[at] = uint8_t(v);
        bytes[at + 1] = uint8_t(v >> 8);
    }
    CalibFile(uint16_t divisor = 10000) {
        put16(0, 0xF011);
        put16(2, 0xB1AD);
        put16(4, 1);
        put16(10, 160);
        put16(12, 120);
        put16(16, divisor);
        for (std::size_t p = 0; p < pixels; ++p) {
            // The subtraction is unsigned and wraps for p below 10000; narrowing to 16 bits
            // restores the negative value. Pixel 0 gets -10000 and pixel 15000 gets 5000. No x
            // value repeats within the image, so a shifted read shows up.
            put16(50 + 6 * p, uint16_t(int16_t(p % 20000 - 10000)));
            put16(52 + 6 * p, uint16_t(int16_t(-int(p % 7))));
            put16(54 + 6 * p, 5987);
        }
    }
};

struct Arrays {
    // y and z are copied from x, which works because x is declared first and members are
    // initialised in that order. The -9 fill is a value the test files do not produce with the
    // divisors used here.
    std::vector<float> x = std::vector<float>(pixels, -9.0f), y = x, z = x;
    VYO_Status parse(const std::vector<uint8_t>& file) { return parseCalibrationFile(file, x.data(), y.data(), z.data()); }
};

// The checked pixels follow from the CalibFile pattern: x[15000] is 5000 / 10000 = 0.5, and y[3]
// is -3 / 10000. Index 19199 is the last pixel, so the whole file must have been read.
TEST(CalibrationFile, ValuesAreDividedByTheDivisor) {
    Arrays a;
    ASSERT_EQ(a.parse(CalibFile().bytes), VYO_StatusOk);
    EXPECT_EQ(a.z[0], 5987.0f / 10000.0f);
    EXPECT_NEAR(a.z[19199], 0.5987f, 1e-7f);
    EXPECT_EQ(a.x[0], -1.0f);
    EXPECT_EQ(a.x[15000], 0.5f);
    EXPECT_EQ(a.y[3], -3.0f / 10000.0f);
    ASSERT_EQ(a.parse(CalibFile(1).bytes), VYO_StatusOk); // raw 16-bit values
    EXPECT_EQ(a.z[100], 5987.0f);
    EXPECT_EQ(a.x[0], -10000.0f);
    EXPECT_EQ(a.y[6], -6.0f);
}

// The length is a minimum, not an exact size: bytes after the last pixel are ignored.
TEST(CalibrationFile, LongerFilesAreRead) {
    CalibFile f;
    f.bytes.resize(f.bytes.size() + 100, 0xEE);
    Arrays a;
    EXPECT_EQ(a.parse(f.bytes), VYO_StatusOk);
}

TEST(CalibrationFile, RejectedFiles) {
    struct Case {
        const char* name;
        std::size_t offset;
        uint16_t value;
    } cases[] = {
        {"first magic", 0, 0xF012}, {"second magic", 2, 0xB1AC}, {"version 2", 4, 2},
        {"width", 10, 176},         {"height", 12, 144},         {"divisor 0", 16, 0},
    };
    // Every case starts from a valid file and changes one header field, so the rejection can be
    // traced to that field alone.
    for (const Case& c : cases) {
        CalibFile f;
        f.put16(c.offset, c.value);
        Arrays a;
        EXPECT_EQ(a.parse(f.bytes), VYO_StatusInvalidParameter) << c.name;
    }
    // The lengths are an empty file, one cut between the two divisor bytes at 16 and 17, a
    // complete header without pixels, and a file one byte short.
    for (std::size_t size : {std::size_t{0}, std::size_t{17}, std::size_t{50}, std::size_t{115249}}) {
        // Exactly sized copies, so a read past the end shows under ASan.
        CalibFile f;
        std::vector<uint8_t> shortFile(f.bytes.begin(), f.bytes.begin() + std::ptrdiff_t(size));
        Arrays a;
        EXPECT_EQ(a.parse(shortFile), VYO_StatusInvalidParameter) << size;
    }
}

// ---- zFactors ----

std::string factorsText(std::size_t count, const std::string& between = "") {
    std::string s;
    // The values cycle from 1.00 to 1.99, so entry 150 is written as 1.500000. The text in between
    // follows every factor and must bring its own newline.
    for (std::size_t i = 0; i < count; ++i) s += std::to_string(1.0 + double(i % 100) / 100.0) + "\n" + between;
    return s;
}

// Returns the parser's code: in these tests 0 is success, -1 a wrong number of factors and -16 a
// line that is not a number. Refilling with -1 keeps factors of an earlier call from passing as
// new ones.
int parse(const std::string& text, std::vector<float>& factors) {
    factors.assign(pixels, -1.0f);
    return parseZFactors(text, factors.data());
}

// The count must be exact, so one factor too few and one too many both fail. Lines starting with #
// are not counted, and the last factor needs no newline.
TEST(ZFactors, CountsAndComments) {
    std::vector<float> f;
    EXPECT_EQ(parse(factorsText(19200), f), 0);
    EXPECT_EQ(f[0], 1.0f);
    EXPECT_EQ(f[150], 1.5f);
    EXPECT_EQ(parse("# header\n#\n" + factorsText(19200, "# between\n"), f), 0);
    EXPECT_EQ(parse(factorsText(19199), f), -1);
    EXPECT_EQ(parse(factorsText(19201), f), -1);
    EXPECT_EQ(parse("", f), -1);
    std::string noFinalNewline = factorsText(19200);
    noFinalNewline.pop_back();
    EXPECT_EQ(parse(noFinalNewline, f), 0);
}

TEST(ZFactors, LinesThatAreNotNumbers) {
    std::vector<float> f;
    // The 100 and 19100 good lines already make the full 19200. A skipped bad line would therefore
    // give 0 and one taken as a factor -1, so -16 shows that the line itself was refused. A #
    // after a space does not start a comment, and inf, nan and overflowing numbers are refused
    // too.
    for (const char* bad : {"\n", "abc\n", " #1\n", "inf\n", "nan\n", ".\n", "-\n", "e5\n", "1e999\n", "1e5000\n"})
        EXPECT_EQ(parse(factorsText(100) + bad + factorsText(19100), f), -16) << bad;
    // An empty line at the end counts too.
    EXPECT_EQ(parse(factorsText(19200) + "\n", f), -16);
}

TEST(ZFactors, NumberFormsAndTrailingText) {
    // The longest leading number counts and the rest of the line is dropped: "2e" gives 2 because
    // the exponent has no digits, and "4,5" gives 4 because a comma is no decimal point. Underflow
    // is accepted, whereas the overflowing 1e999 above is an error.
    struct Case {
        const char* line;
        float value;
    } cases[] = {
        {"1.25 followed by other text", 1.25f}, {"  -2.5e-1x", -0.25f}, {"+3", 3.0f},   {".5", 0.5f},
        {"7.", 7.0f},                           {"2e", 2.0f},            {"1E+1", 10.0f}, {"\t0.75\r", 0.75f},
        {"4,5", 4.0f},
        // Too small for a float: the scanner reads these as 0 (or the nearest float).
        {"1e-46", 0.0f}, {"-1e-50", -0.0f}, {"1e-5000", 0.0f}, {"1e-40", 1e-40f},
    };
    for (const Case& c : cases) {
        std::vector<float> f;
        ASSERT_EQ(parse(std::string(c.line) + "\n" + factorsText(19199), f), 0) << c.line;
        // Float equality treats -0.0 and 0.0 as the same, so the sign of the "-1e-50" result is
        // not checked here.
        EXPECT_EQ(f[0], c.value) << c.line;
    }
}

TEST(ZFactors, OverlongLineIsOneLine) {
    // The rest of a line beyond any read piece is not a further factor.
    std::vector<float> f;
    // The line is 907 characters long with a second number far inside it. Were that number taken
    // as a factor, the count would be 19201 and the result -1.
    const std::string longLine = "0.5" + std::string(300, ' ') + "2.0" + std::string(600, '7') + "\n";
    EXPECT_EQ(parse(longLine + factorsText(19199), f), 0);
    EXPECT_EQ(f[0], 0.5f);
    EXPECT_EQ(f[1], 1.0f);
}

// ---- wiggling ----

TEST(Wiggling, FiveBytesMakeEightEntries) {
    // Each table byte becomes four bytes: the value, a zero, then the entry's index with its low
    // byte first. The five entries are filled up to eight with zero values, but the index keeps
    // counting through the filling.
    const std::vector<uint8_t> table = {0x11, 0x22, 0x33, 0x44, 0x55};
    const std::vector<uint8_t> payload = wigglingPayload(table);
    const std::vector<uint8_t> expected = {0x11, 0, 0, 0, 0x22, 0, 1, 0, 0x33, 0, 2, 0, 0x44, 0, 3, 0,
                                           0x55, 0, 4, 0, 0,    0, 5, 0, 0,    0, 6, 0, 0,    0, 7, 0};
    EXPECT_EQ(payload, expected);
    EXPECT_EQ(12 + payload.size(), 44u); // the transfer's total length
    // An empty table is already a multiple of eight, so no filling entries are added.
    EXPECT_TRUE(wigglingPayload({}).empty());
}

TEST(Wiggling, IndexHasSixteenBits) {
    // 65837 bytes are rounded up to 65840 entries, the next multiple of eight. The index wraps
    // after 65535: entry 65536 carries 0 again, and entry 65836 carries 300, stored as 2C 01.
    std::vector<uint8_t> table(65537 + 300);
    for (std::size_t i = 0; i < table.size(); ++i) table[i] = uint8_t(i * 13);
    const std::vector<uint8_t> payload = wigglingPayload(table);
    ASSERT_EQ(payload.size(), 4 * 65840u);
    // 258 is 0x0102, whose two bytes differ, so swapped index bytes would be noticed.
    for (std::size_t i : {std::size_t{258}, std::size_t{65535}, std::size_t{65536}, std::size_t{65836}}) {
        EXPECT_EQ(payload[4 * i], table[i]);
        EXPECT_EQ(payload[4 * i + 1], 0);
        EXPECT_EQ(payload[4 * i + 2], uint8_t(i));
        EXPECT_EQ(payload[4 * i + 3], uint8_t(i >> 8));
    }
}

// ---- default directions ----

double component(const float* a, int r, int c) { return a[r * columns + c]; }

TEST(DefaultDirections, UnitVectorsMatchingTheLens) {
    // The limits start at the opposite ends of the range a unit vector's component can have, so
    // the first pixels replace them.
    double lo[3] = {1, 1, 1}, hi[3] = {-1, -1, -1};
    const float* arrays[3] = {defaultDirectionX, defaultDirectionY, defaultDirectionZ};
    for (std::size_t p = 0; p < pixels; ++p) {
        double len2 = 0;
        for (int k = 0; k < 3; ++k) {
            const double v = arrays[k][p];
            len2 += v * v;
            lo[k] = std::min(lo[k], v);
            hi[k] = std::max(hi[k], v);
        }
        const double len = std::sqrt(len2);
        // The lengths may fall slightly short of 1 but not exceed it. The assertion stops at the
        // first bad pixel instead of reporting thousands.
        ASSERT_GE(len, 0.99995) << p;
        ASSERT_LE(len, 1.0) << p;
    }
    const double wantLo[3] = {-0.648885, -0.530381, 0.638264}, wantHi[3] = {0.674154, 0.526109, 0.999969};
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(lo[k], wantLo[k], 0.005) << "component " << k;
        EXPECT_NEAR(hi[k], wantHi[k], 0.005) << "component " << k;
    }
    // Samples the four corners, the middle of the top and left edges and the centre. The tolerance
    // is tighter than for the extremes above, and a mirrored or transposed table would fail here.
    struct Entry {
        int r, c;
        double x, y, z;
    } entries[] = {
        {0, 0, -0.598682, -0.466109, 0.651357},  {0, 80, 0.025574, -0.530229, 0.847438},
        {0, 159, 0.619861, -0.456404, 0.638264}, {60, 0, -0.648823, 0.002899, 0.760888},
        {60, 80, 0.028291, 0.005402, 0.999573},  {119, 0, -0.596728, 0.459426, 0.657857},
        {119, 159, 0.618305, 0.449690, 0.644520},
    };
    for (const Entry& e : entries) {
        EXPECT_NEAR(component(defaultDirectionX, e.r, e.c), e.x, 0.002) << e.r << "," << e.c;
        EXPECT_NEAR(component(defaultDirectionY, e.r, e.c), e.y, 0.002) << e.r << "," << e.c;
        EXPECT_NEAR(component(defaultDirectionZ, e.r, e.c), e.z, 0.002) << e.r << "," << e.c;
    }
}

TEST(DefaultDirections, AxisOrientationAndField) {
    // X grows along every row, Y down every column.
    for (int r = 0; r < rows; ++r)
        for (int c = 1; c < columns; ++c)
            ASSERT_GT(component(defaultDirectionX, r, c), component(defaultDirectionX, r, c - 1)) << r << "," << c;
    for (int c = 0; c < columns; ++c)
        for (int r = 1; r < rows; ++r)
            ASSERT_GT(component(defaultDirectionY, r, c), component(defaultDirectionY, r - 1, c)) << r << "," << c;
    // The axis lies between columns 77/78 and rows 59/60: X and Y change sign there.
    EXPECT_LT(component(defaultDirectionX, 60, 77), 0.0);
    // X grows strictly along the row, so a negative value at column 77 and a positive one at 78
    // pin down the row's single sign change.
    EXPECT_GT(component(defaultDirectionX, 60, 78), 0.0);
    EXPECT_LT(component(defaultDirectionY, 59, 78), 0.0);
    EXPECT_GT(component(defaultDirectionY, 60, 78), 0.0);
    // Takes the arc cosine of the dot product without dividing by the lengths. This relies on the
    // vectors having unit length, which the previous test checks to within 0.00005, far too little
    // to matter against the 0.3 degrees allowed below.
    auto angle = [](int r0, int c0, int r1, int c1) {
        double dot = 0;
        for (const float* a : {defaultDirectionX, defaultDirectionY, defaultDirectionZ})
            dot += component(a, r0, c0) * component(a, r1, c1);
        return std::acos(dot) * 180.0 / std::numbers::pi;
    };
    EXPECT_NEAR(angle(60, 0, 60, 159), 82.8, 0.3);
    // The Y extremes of the previous test agree with this: the arc sines of 0.530381 and 0.526109
    // are about 32.0 and 31.7 degrees, together close to 63.8.
    EXPECT_NEAR(angle(0, 80, 119, 80), 63.8, 0.3);
}

} // namespace
} // namespace vyo::test
