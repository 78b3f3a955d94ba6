// Samples from the network read only after they are checked against the
// bytes that came: every claim that disagrees is refused, never read.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "dds/received_sample.h"

namespace vyo::dds {
namespace {

// Builds well-formed image and cloud samples in memory, then checks both outcomes of checkedImage
// and checkedCloud. The refusal cases hold small factories that spoil a good sample or claim an
// impossible size, and one parameterized test sends each result to the checker its topic selects.
// A separate test passes consistent samples and compares what comes back with the bytes put in.
ReceivedSample image(const char* encoding, uint32_t w, uint32_t h, uint32_t bytesPerPixel) {
    ReceivedSample s;
    s.topic = Topic::distance;
    s.encoding = encoding;
    s.width = w;
    s.height = h;
    s.step = w * bytesPerPixel;
    // The step is widened before the multiplication, so the product is formed in size_t; 4 x 2
    // pixels of 4 bytes give a step of 16 and 32 zeroed bytes.
    s.data.resize(std::size_t{s.step} * h);
    return s;
}

// Three points of x y z intensity: point i is (i, 10 + i, 20 + i, 30 + i).
ReceivedSample cloud() {
    ReceivedSample s;
    s.topic = Topic::points;
    s.width = 3;
    s.height = 1;
    s.step = 16;
    s.rowStep = 48;
    // Name, offset, datatype and count; datatype 7 is float32. The four offsets fill the 16-byte
    // step exactly, and three points make the 48-byte row.
    s.fields = {{"x", 0, 7, 1}, {"y", 4, 7, 1}, {"z", 8, 7, 1}, {"intensity", 12, 7, 1}};
    for (int i = 0; i < 3; ++i) {
        for (int k = 0; k < 4; ++k) {
            // Point 1 becomes 1, 11, 21, 31, so a value read from the wrong field or point shows
            // up at once.
            const float v = static_cast<float>(10 * k + i);
            const auto* b = reinterpret_cast<const uint8_t*>(&v);
            s.data.insert(s.data.end(), b, b + 4);
        }
    }
    return s;
}

struct Refusal {
    const char* name;
    std::function<ReceivedSample()> make;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in Refusal's namespace;
// failures then print the case name instead of raw bytes.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class RefusedSample : public ::testing::TestWithParam<Refusal> {};

TEST_P(RefusedSample, IsNeverRead) {
    const ReceivedSample s = GetParam().make();
    std::string why;
    if (s.topic == Topic::points) {
        EXPECT_FALSE(checkedCloud(s, &why).has_value());
    } else {
        EXPECT_FALSE(checkedImage(s, VYO_UnitMeter, &why).has_value());
    }
    // A refusal must also give its reason; returning no value with an empty message fails.
    EXPECT_FALSE(why.empty());
}

// Some cases keep their other numbers consistent so that a single rule is tested: StepWithPadding
// has 2 rows of 10 bytes in a 20-byte buffer, yet 4 pixels of 2 bytes need only 8. The names
// become test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Claims, RefusedSample,
    ::testing::Values(
        Refusal{"UnknownEncoding", [] { return image("rgb8", 4, 2, 3); }},
        Refusal{"BigEndian", [] { auto s = image("32FC1", 4, 2, 4); s.bigEndian = true; return s; }},
        Refusal{"StepWithPadding", [] { auto s = image("16UC1", 4, 2, 2); s.step = 10; s.data.resize(20); return s; }},
        Refusal{"StepShorterThanRow", [] { auto s = image("32FC1", 4, 2, 4); s.step = 4; return s; }},
        Refusal{"DataShort", [] { auto s = image("32FC1", 4, 2, 4); s.data.pop_back(); return s; }},
        Refusal{"DataLong", [] { auto s = image("16UC1", 4, 2, 2); s.data.push_back(0); return s; }},
        // 65536 x 65536 x 4 bytes wraps to 0 in 32 bits: an empty buffer must not pass.
        Refusal{"SizeThatWraps", [] { auto s = image("32FC1", 0, 0, 4); s.width = s.height = 65536; s.step = 0; return s; }},
        Refusal{"CloudWithoutFields", [] { auto s = cloud(); s.fields.clear(); return s; }},
        Refusal{"CloudFieldsOutOfOrder", [] { auto s = cloud(); std::swap(s.fields[0].name, s.fields[1].name); return s; }},
        Refusal{"CloudFloat64", [] { auto s = cloud(); s.fields[2].datatype = 8; return s; }},
        Refusal{"CloudFieldCount", [] { auto s = cloud(); s.fields[0].count = 2; return s; }},
        Refusal{"CloudBigEndian", [] { auto s = cloud(); s.bigEndian = true; return s; }},
        Refusal{"CloudPointStepTooShort", [] { auto s = cloud(); s.step = 8; s.rowStep = 24; s.data.resize(24); return s; }},
        Refusal{"CloudRowStep", [] { auto s = cloud(); s.rowStep = 64; return s; }},
        Refusal{"CloudDataShort", [] { auto s = cloud(); s.data.resize(47); return s; }},
        Refusal{"CloudTooWide", [] { auto s = cloud(); s.width = 65536 * 3; s.height = 0; s.rowStep = s.width * 16;
                                     s.data.clear(); return s; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CheckedSample, ReadsWhatTheSampleHolds) {
    ReceivedSample a = image("16UC1", 3, 2, 2);
    for (std::size_t i = 0; i < a.data.size(); ++i) a.data[i] = static_cast<uint8_t>(i);
    a.topic = Topic::amplitude;
    const auto view = checkedImage(a, VYO_UnitUnitless);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->view.dataFormat, VYO_DataFormatUInt16);
    EXPECT_EQ(view->view.xRes, 3);
    EXPECT_EQ(view->view.yRes, 2);
    // Pointer equality shows the view borrows the sample's buffer without copying, so the sample
    // must outlive it.
    EXPECT_EQ(view->view.data, a.data.data());

    ReceivedSample s = cloud();
    auto c = checkedCloud(s);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->x, (std::vector<float>{0, 1, 2}));
    EXPECT_EQ(c->y, (std::vector<float>{10, 11, 12}));
    EXPECT_EQ(c->z, (std::vector<float>{20, 21, 22}));
    EXPECT_EQ(c->intensity, (std::vector<float>{30, 31, 32}));
    // A fourth field that is not a float32 intensity: x y z alone.
    s.fields[3].datatype = 2;
    c = checkedCloud(s);
    ASSERT_TRUE(c.has_value());
    EXPECT_TRUE(c->intensity.empty());
    // The point step is still 16, so z stays right only if the ignored fourth field is still
    // stepped over.
    EXPECT_EQ(c->z, (std::vector<float>{20, 21, 22}));
}

} // namespace
} // namespace vyo::dds
