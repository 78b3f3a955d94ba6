// Channels into ROS 2 messages: units, NaN where there is no measurement,
// the cloud's layout, amplitudes as the frame holds them, the pinhole fit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "dds/frame_messages.h"
#include "dds/publisher.h"
#include "dds/ros_names.h"

namespace vyo::dds {
namespace {

// The view holds a pointer into the vector, so the vector must outlive it and must not grow while
// it is in use.
template <typename T>
ChannelView view(const std::vector<T>& v, VYO_DataFormat format, VYO_Unit unit, uint16_t w, uint16_t h) {
    return {v.data(), format, unit, w, h};
}

// Reads pixel i of an image of 32-bit floats. memcpy is used because the message hands out raw
// bytes.
float at(const ImageMessage& m, std::size_t i) {
    float f;
    std::memcpy(&f, m.bytes() + 4 * i, 4);
    return f;
}

// A plane seen through a pinhole (fx 50, fy 60, cx 3.5, cy 2.5), 8 x 6 pixels,
// in millimetres of signed 16 bits as the Ethernet camera gives them, with
// the pixel at (2, 1) unmeasured (all zero).
struct PinholeScene {
    static constexpr uint16_t w = 8, h = 6;
    std::vector<int16_t> x, y, z;
    std::vector<uint16_t> amplitude;
    PinholeScene() {
        for (int v = 0; v < h; ++v) {
            for (int u = 0; u < w; ++u) {
                // The depth varies over both axes, from 2000 at the first pixel to 2405 at the
                // last. Pixel (0, 0) becomes x = -3.5 * 2000 / 50 = -140, y = -83 after rounding
                // from -83.3, and z = 2000.
                const double depth = 2000 + 40 * u + 25 * v; // a sloping wall
                const bool missing = u == 2 && v == 1;
                x.push_back(missing ? 0 : static_cast<int16_t>(std::lround((u - 3.5) * depth / 50)));
                y.push_back(missing ? 0 : static_cast<int16_t>(std::lround((v - 2.5) * depth / 60)));
                z.push_back(missing ? 0 : static_cast<int16_t>(std::lround(depth)));
                // The unmeasured pixel keeps its amplitude, here 100 + 2 + 10 = 112; only its
                // coordinates are zero.
                amplitude.push_back(static_cast<uint16_t>(100 + u + 10 * v));
            }
        }
    }
    // The views point into this object's vectors, so the scene has to stay alive as long as the
    // channels, and as long as an amplitude message made from them.
    FrameChannels channels() const {
        FrameChannels c;
        c.x = view(x, VYO_DataFormatSInt16, VYO_UnitMillimeter, w, h);
        c.y = view(y, VYO_DataFormatSInt16, VYO_UnitMillimeter, w, h);
        c.z = view(z, VYO_DataFormatSInt16, VYO_UnitMillimeter, w, h);
        c.amplitude = view(amplitude, VYO_DataFormatUInt16, VYO_UnitUnitless, w, h);
        return c;
    }
};

TEST(FrameMessages, CoordinatesGiveDepthRangeCloudAndFittedModel) {
    const PinholeScene s;
    const FrameMessages m = frameMessages(s.channels(), {12, 345});
    ASSERT_TRUE(m.depth && m.distance && m.amplitude && m.points);
    EXPECT_EQ(m.stamp.sec, 12);
    EXPECT_EQ(m.stamp.nanosec, 345u);

    const CloudMessage& c = *m.points;
    EXPECT_EQ(c.width, 8u);
    EXPECT_EQ(c.height, 6u);
    EXPECT_TRUE(c.withIntensity);
    // Four floats of 4 bytes per point: x, y, z and the amplitude. The data is counted in floats,
    // so 48 points give 192 entries.
    EXPECT_EQ(c.pointStep, 16u);
    EXPECT_FALSE(c.dense);
    ASSERT_EQ(c.data.size(), 8u * 6 * 4);
    for (std::size_t i = 0; i < 48; ++i) {
        const float* p = c.data.data() + 4 * i;
        const float zAt = at(*m.depth, i);
        // Row 1, column 2 in row order is index 10, the unmeasured pixel. NaN equals nothing, so
        // it is tested apart and skipped by the comparisons below.
        if (i == 1 * 8 + 2) {
            EXPECT_TRUE(std::isnan(p[0]) && std::isnan(p[1]) && std::isnan(p[2])) << i;
            EXPECT_TRUE(std::isnan(zAt));
            EXPECT_TRUE(std::isnan(at(*m.distance, i)));
            continue;
        }
        EXPECT_FLOAT_EQ(p[0], s.x[i] / 1000.0f) << i;
        EXPECT_FLOAT_EQ(p[1], s.y[i] / 1000.0f) << i;
        EXPECT_FLOAT_EQ(p[2], s.z[i] / 1000.0f) << i;
        EXPECT_EQ(p[3], static_cast<float>(s.amplitude[i])) << i;
        EXPECT_EQ(std::memcmp(&zAt, &p[2], 4), 0) << "depth is the cloud's z bit for bit, pixel " << i;
        // The distance is the length of the whole vector, not its z part. It is worked out in
        // double from the whole millimetres, so rounding in the test stays far below the
        // tolerance.
        const double range = std::sqrt(double(s.x[i]) * s.x[i] + double(s.y[i]) * s.y[i] + double(s.z[i]) * s.z[i]);
        EXPECT_NEAR(at(*m.distance, i), range / 1000.0, 1e-6) << i;
    }
    EXPECT_EQ(m.depth->encoding, "32FC1");
    EXPECT_EQ(m.depth->step, 32u);
    EXPECT_EQ(m.distance->size, 8u * 6 * 4);

    // The frame's own 16-bit amplitudes, not a copy.
    EXPECT_EQ(m.amplitude->encoding, "16UC1");
    // Step is bytes per row: 8 pixels of 2 bytes here, against 8 of 4 bytes for the depth image.
    EXPECT_EQ(m.amplitude->step, 16u);
    // Equal addresses prove that nothing was copied, which also means the message is readable only
    // while the frame's buffer exists.
    EXPECT_EQ(m.amplitude->bytes(), reinterpret_cast<const uint8_t*>(s.amplitude.data()));

    const CameraInfoMessage& info = m.cameraInfo;
    ASSERT_TRUE(info.fit.fitted);
    // 48 pixels less the unmeasured one.
    EXPECT_EQ(info.fit.points, 47u);
    // K is a 3 x 3 matrix stored by rows, so fx, cx, fy and cy are at 0, 2, 4 and 5. P has four
    // columns, which puts cy at 1 * 4 + 2 = 6.
    EXPECT_NEAR(info.k[0], 50, 0.5);
    EXPECT_NEAR(info.k[2], 3.5, 0.05);
    EXPECT_NEAR(info.k[4], 60, 0.5);
    EXPECT_NEAR(info.k[5], 2.5, 0.05);
    EXPECT_EQ(info.k[8], 1);
    EXPECT_EQ(info.p[0], info.k[0]);
    EXPECT_EQ(info.p[6], info.k[5]);
    // Millimetre rounding of the coordinates, nothing more.
    EXPECT_GT(info.fit.rmsPixels, 0);
    EXPECT_LT(info.fit.rmsPixels, 0.05);
    EXPECT_EQ(info.distortionModel, "plumb_bob");
    // The plumb_bob model has five coefficients; zeros say that no distortion is modelled.
    EXPECT_EQ(info.d, std::vector<double>(5, 0.0));
}

// Compares bytes because the images contain NaN, which would differ from itself in a float
// comparison. The sizes are compared first, so memcmp stays inside both buffers.
bool sameBytes(const std::optional<ImageMessage>& a, const std::optional<ImageMessage>& b) {
    return a && b && a->size == b->size && a->encoding == b->encoding &&
           std::memcmp(a->bytes(), b->bytes(), a->size) == 0;
}

// Only what is asked for is built, and what is built is what the whole
// conversion gives, bit for bit. The frame is 13 pixels wide, so the rows'
// last pixels fall outside whole vector steps, and the unmeasured pixels
// (all zero) lie at both ends and in the middle of a row.
TEST(FrameMessages, OnlyTheOutputsAskedForAreBuiltAndEqualTheWholeConversion) {
    // 13 leaves a remainder of 1 after steps of 4 and of 5 after a step of 8, so the code for
    // leftover pixels runs too.
    constexpr uint16_t w = 13, h = 3;
    std::vector<int16_t> x, y, z;
    std::vector<uint16_t> amplitude;
    for (int v = 0; v < h; ++v) {
        for (int u = 0; u < w; ++u) {
            // With 13 pixels per row these are the indices 0, 13 + 6 = 19 and 26 + 12 = 38, which
            // the loop below expects. Measured pixels also have zeros: (6, 0) has x = 0 but a
            // depth, so one zero coordinate must not mark it as missing.
            const bool missing = (v == 0 && u == 0) || (v == 1 && u == 6) || (v == 2 && u == 12);
            x.push_back(missing ? 0 : static_cast<int16_t>(30 * (u - 6)));
            y.push_back(missing ? 0 : static_cast<int16_t>(40 * (v - 1)));
            z.push_back(missing ? 0 : static_cast<int16_t>(1500 + 7 * u + 11 * v));
            amplitude.push_back(static_cast<uint16_t>(200 + u));
        }
    }
    FrameChannels c;
    c.x = view(x, VYO_DataFormatSInt16, VYO_UnitMillimeter, w, h);
    c.y = view(y, VYO_DataFormatSInt16, VYO_UnitMillimeter, w, h);
    c.z = view(z, VYO_DataFormatSInt16, VYO_UnitMillimeter, w, h);
    c.amplitude = view(amplitude, VYO_DataFormatUInt16, VYO_UnitUnitless, w, h);
    const FrameMessages all = frameMessages(c, {});
    ASSERT_TRUE(all.points && all.depth && all.distance && all.cameraInfo.fit.fitted);
    for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
        const bool missing = i == 0 || i == 19 || i == 38;
        EXPECT_EQ(std::isnan(all.points->data[4 * i + 2]), missing) << i;
        EXPECT_EQ(std::isnan(at(*all.depth, i)), missing) << i;
        EXPECT_EQ(std::isnan(at(*all.distance, i)), missing) << i;
        if (!missing) {
            // The expected value is scaled in double and rounded to float once. The comparison is
            // exact, so scaling in float, or dividing, could fail it in the last bit.
            EXPECT_EQ(all.points->data[4 * i], static_cast<float>(x[i] * 0.001)) << i;
        }
    }
    EXPECT_FALSE(all.points->dense);

    struct Case {
        const char* label;
        Outputs wanted;
    };
    // The flags stand in the order depth, distance, amplitude, points, camera info.
    const Case cases[] = {
        {"depth", {true, false, false, false, false}},       {"distance", {false, true, false, false, false}},
        {"amplitude", {false, false, true, false, false}},   {"points", {false, false, false, true, false}},
        {"camera_info", {false, false, false, false, true}}, {"none", {false, false, false, false, false}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        const FrameMessages m = frameMessages(c, {}, k.wanted);
        EXPECT_EQ(m.depth.has_value(), k.wanted.depth);
        EXPECT_EQ(m.distance.has_value(), k.wanted.distance);
        EXPECT_EQ(m.amplitude.has_value(), k.wanted.amplitude);
        EXPECT_EQ(m.points.has_value(), k.wanted.points);
        if (k.wanted.depth) {
            EXPECT_TRUE(sameBytes(m.depth, all.depth));
        }
        if (k.wanted.distance) {
            EXPECT_TRUE(sameBytes(m.distance, all.distance));
        }
        if (k.wanted.amplitude) {
            EXPECT_TRUE(sameBytes(m.amplitude, all.amplitude));
        }
        if (k.wanted.points) {
            EXPECT_EQ(m.points->dense, all.points->dense);
            // The length is that of the whole conversion's cloud, so a cloud built alone must
            // still carry the amplitude as its fourth float.
            EXPECT_EQ(std::memcmp(m.points->data.data(), all.points->data.data(), all.points->data.size() * 4), 0);
        }
        // The model is fitted if the cloud or the camera info is wanted. Otherwise the camera info
        // has the image size but no fit.
        const bool fitted = k.wanted.points || k.wanted.cameraInfo;
        EXPECT_EQ(m.cameraInfo.fit.fitted, fitted);
        EXPECT_EQ(m.cameraInfo.width, w);
        if (fitted) {
            EXPECT_EQ(m.cameraInfo.k, all.cameraInfo.k);
        }
    }

    // A channel is refused whether or not its message is asked for.
    FrameChannels unreadable = c;
    unreadable.amplitude = view(amplitude, VYO_DataFormatAux0x42, VYO_UnitUnitless, w, h);
    // Only depth is asked for, yet the amplitude's format must still be refused; a reader that
    // checked just the channels it needs would let this pass.
    EXPECT_THROW(frameMessages(unreadable, {}, Outputs{true, false, false, false, false}), std::invalid_argument);
}

// Float coordinates (the Q410's) that are not finite, or all zero, are no
// point, whichever coordinate carries it.
TEST(FrameMessages, NonFiniteOrZeroFloatCoordinatesAreNoPoint) {
    constexpr float inf = std::numeric_limits<float>::infinity(), qnan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> x = {0.1f, qnan, 0.1f, 0.1f, 0, 0.2f, -inf}, y = {0.2f, 0.2f, inf, 0.2f, 0, 0, 0.3f},
                             z = {1.0f, 1.0f, 1.0f, -inf, 0, 0, 1.5f};
    // By index: 0 is a plain point, 1 to 3 have a bad x, y and z in turn, 4 is all zero, 5 has
    // only x, and 6 has an infinite x. One bad coordinate is enough to lose the pixel.
    const bool point[] = {true, false, false, false, false, true, false};
    FrameChannels c;
    c.x = view(x, VYO_DataFormatFloat32, VYO_UnitMeter, 7, 1);
    c.y = view(y, VYO_DataFormatFloat32, VYO_UnitMeter, 7, 1);
    c.z = view(z, VYO_DataFormatFloat32, VYO_UnitMeter, 7, 1);
    const FrameMessages m = frameMessages(c, {});
    ASSERT_TRUE(m.points && m.depth && m.distance);
    EXPECT_FALSE(m.points->dense);
    for (std::size_t i = 0; i < 7; ++i) {
        // Without amplitudes a point has three floats, so the stride is 3. All three must be NaN
        // even if two of the inputs were good.
        const float* p = m.points->data.data() + 3 * i;
        for (int k = 0; k < 3; ++k) EXPECT_EQ(std::isnan(p[k]), !point[i]) << i << " " << k;
        EXPECT_EQ(std::isnan(at(*m.depth, i)), !point[i]) << i;
        EXPECT_EQ(std::isnan(at(*m.distance, i)), !point[i]) << i;
    }
    EXPECT_EQ(m.points->data[3 * 5], 0.2f);
    EXPECT_EQ(m.points->data[3 * 5 + 2], 0.0f) << "one coordinate of zero is a point";
}

TEST(FrameMessages, ExactPinholeInMetresIsRecovered) {
    constexpr uint16_t w = 16, h = 12;
    std::vector<float> x, y, z;
    for (int v = 0; v < h; ++v) {
        for (int u = 0; u < w; ++u) {
            // Depth changes along the row only. At the first pixel x is -7.25 * 1.5 / 120 =
            // -0.090625, and no value is rounded to millimetres, which allows the much tighter
            // limits below.
            const float depth = 1.5f + 0.01f * u;
            x.push_back(static_cast<float>((u - 7.25) * depth / 120.0));
            y.push_back(static_cast<float>((v - 5.75) * depth / 118.0));
            z.push_back(depth);
        }
    }
    FrameChannels c;
    c.x = view(x, VYO_DataFormatFloat32, VYO_UnitMeter, w, h);
    c.y = view(y, VYO_DataFormatFloat32, VYO_UnitMeter, w, h);
    c.z = view(z, VYO_DataFormatFloat32, VYO_UnitMeter, w, h);
    const FrameMessages m = frameMessages(c, {});
    ASSERT_TRUE(m.points);
    // No amplitudes: three fields, every pixel measured.
    EXPECT_FALSE(m.points->withIntensity);
    EXPECT_EQ(m.points->pointStep, 12u);
    EXPECT_TRUE(m.points->dense);
    EXPECT_FALSE(m.amplitude);
    const PinholeFit& f = m.cameraInfo.fit;
    ASSERT_TRUE(f.fitted);
    EXPECT_NEAR(f.fx, 120, 1e-3);
    EXPECT_NEAR(f.fy, 118, 1e-3);
    EXPECT_NEAR(f.cx, 7.25, 1e-4);
    EXPECT_NEAR(f.cy, 5.75, 1e-4);
    EXPECT_LT(f.rmsPixels, 1e-3);
}

// The conversion fits on a grid of the pixels; on larger frames its model
// must be the one fitted over every pixel, to 0.01 pixels and 1 % of the
// reprojection error (which a camera that is no pinhole has).
struct GridFitCase {
    const char* label;
    uint16_t w, h;
    uint32_t step;    // the grid the conversion uses at that size
    double k1;        // radial distortion: 0 is a pinhole
    bool millimetres; // rounded to whole millimetres, as the Ethernet camera gives them
};

// GoogleTest finds this by argument type and prints the label in place of the bytes of the struct.
void PrintTo(const GridFitCase& c, std::ostream* os) { *os << c.label; }

class GridFit : public ::testing::TestWithParam<GridFitCase> {};

TEST_P(GridFit, SameModelAsEveryPixel) {
    const GridFitCase& c = GetParam();
    // Guards the premise of the case: if the step for this size changed, the point counts below
    // would test something else.
    ASSERT_EQ(pinholeFitStep(c.w, c.h), c.step);
    // A sloping wall through fx 520, fy 515, cx 318.3, cy 241.6 (scaled to
    // the size), with a disc of unmeasured pixels off centre and every
    // 37th pixel missing.
    const double scale = c.w / 640.0;
    const double fx = 520 * scale, fy = 515 * scale, cx = 318.3 * scale, cy = 241.6 * scale;
    std::vector<float> x, y, z;
    for (int v = 0; v < c.h; ++v) {
        for (int u = 0; u < c.w; ++u) {
            // a and b are the ray's slopes x/z and y/z. Scaling both by 1 + k1 * r2 bends the ray
            // away from the pinhole, more so toward the corners, so no pinhole fits the distorted
            // cases exactly.
            double a = (u - cx) / fx, b = (v - cy) / fy;
            const double r2 = a * a + b * b;
            a *= 1 + c.k1 * r2;
            b *= 1 + c.k1 * r2;
            // The last term adds a ripple of 0 to 0.02 that differs between neighbouring pixels,
            // so the surface is no smooth plane.
            double depth = 1.2 + 0.8 * a + 0.3 * b + 0.002 * ((u * 7 + v * 3) % 11);
            const double du = u - 0.3 * c.w, dv = v - 0.6 * c.h;
            // The disc has a radius of a tenth of the width, 64 pixels at 640. Lying off centre,
            // it takes points away unevenly, which a biased grid would show in the centre of the
            // model.
            const bool missing = du * du + dv * dv < 0.01 * c.w * c.w || (v * c.w + u) % 37 == 0;
            double X = a * depth, Y = b * depth;
            if (c.millimetres)
                X = std::round(X * 1000) / 1000, Y = std::round(Y * 1000) / 1000,
                depth = std::round(depth * 1000) / 1000;
            x.push_back(missing ? 0.0f : static_cast<float>(X));
            y.push_back(missing ? 0.0f : static_cast<float>(Y));
            z.push_back(missing ? 0.0f : static_cast<float>(depth));
        }
    }
    FrameChannels ch;
    ch.x = view(x, VYO_DataFormatFloat32, VYO_UnitMeter, c.w, c.h);
    ch.y = view(y, VYO_DataFormatFloat32, VYO_UnitMeter, c.w, c.h);
    ch.z = view(z, VYO_DataFormatFloat32, VYO_UnitMeter, c.w, c.h);
    const FrameMessages m = frameMessages(ch, {});
    ASSERT_TRUE(m.points);
    const PinholeFit& grid = m.cameraInfo.fit;
    // Step 1 fits the same cloud over all its points, which makes it the reference for the grid.
    const PinholeFit every = fitPinhole(*m.points, 1);
    ASSERT_TRUE(grid.fitted && every.fitted);
    // A step of 4 keeps about one point in 16. The extra width + height allows for sizes that do
    // not divide evenly: 333 x 201 at step 2 can give 167 * 101 = 16867 grid pixels, while 66933 /
    // 4 is 16733. The lower limit of half catches a grid that is much too coarse.
    EXPECT_LT(grid.points, every.points / (c.step * c.step) + c.w + c.h) << "the grid, not every pixel";
    EXPECT_GT(grid.points, every.points / (c.step * c.step) / 2);
    // An error of 0.5 pixels in the full fit widens the limit from 0.01 to 0.015.
    const double tolerance = 0.01 + 0.01 * every.rmsPixels;
    EXPECT_NEAR(grid.fx, every.fx, tolerance);
    EXPECT_NEAR(grid.fy, every.fy, tolerance);
    EXPECT_NEAR(grid.cx, every.cx, tolerance);
    EXPECT_NEAR(grid.cy, every.cy, tolerance);
    EXPECT_NEAR(grid.rmsPixels, every.rmsPixels, 0.1 * every.rmsPixels + 1e-3);
    // Only an undistorted camera has true values to compare with; for the others the full fit is
    // the sole reference.
    if (c.k1 == 0) {
        EXPECT_NEAR(grid.fx, fx, 0.05);
        EXPECT_NEAR(grid.cx, cx, 0.05);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, GridFit,
                         ::testing::Values(GridFitCase{"vgaPinholeMillimetres", 640, 480, 4, 0, true},
                                           GridFitCase{"vgaDistorted", 640, 480, 4, -0.15, false},
                                           GridFitCase{"qvgaPinholeMillimetres", 320, 240, 2, 0, true},
                                           GridFitCase{"qvgaDistortedMillimetres", 320, 240, 2, 0.1, true},
                                           GridFitCase{"odd", 333, 201, 2, -0.05, false}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(FrameMessages, DistancesWithoutCoordinates) {
    constexpr uint16_t w = 4, h = 2;
    // 0 means no measurement, but 65535 is an ordinary distance of 65.535 m and must not be taken
    // for a marker.
    const std::vector<uint16_t> mm = {1000, 0, 2500, 65535, 1, 2, 3, 4};
    const std::vector<float> amplitude = {0.5f, 1, 2, 3, 4, 5, 6, 7.25f};
    FrameChannels c;
    c.distance = view(mm, VYO_DataFormatUInt16, VYO_UnitMillimeter, w, h);
    c.amplitude = view(amplitude, VYO_DataFormatFloat32, VYO_UnitUnitless, w, h);
    const FrameMessages m = frameMessages(c, {});
    EXPECT_FALSE(m.depth) << "Z needs coordinates";
    EXPECT_FALSE(m.points);
    ASSERT_TRUE(m.distance && m.amplitude);
    EXPECT_FLOAT_EQ(at(*m.distance, 0), 1.0f);
    EXPECT_TRUE(std::isnan(at(*m.distance, 1))) << "0 is no measurement";
    EXPECT_FLOAT_EQ(at(*m.distance, 3), 65.535f);
    EXPECT_EQ(m.amplitude->encoding, "32FC1");
    // Float amplitudes are passed on by address too, just like the 16-bit ones.
    EXPECT_EQ(m.amplitude->bytes(), reinterpret_cast<const uint8_t*>(amplitude.data()));
    // Uncalibrated: the size, and K, R, P all zero.
    const CameraInfoMessage& info = m.cameraInfo;
    EXPECT_EQ(info.width, 4u);
    EXPECT_EQ(info.height, 2u);
    // Distances alone give no x and y, so there is nothing to fit a model to.
    EXPECT_FALSE(info.fit.fitted);
    EXPECT_TRUE(info.distortionModel.empty());
    for (double k : info.k) EXPECT_EQ(k, 0);
    for (double p : info.p) EXPECT_EQ(p, 0);
}

TEST(FrameMessages, PointsOnOneColumnFitNoModel) {
    // All points share column 0 and x/z = 0.1, so each pair with fx * 0.1 + cx = 0 fits equally
    // well. The fit has to notice this and give up instead of dividing by a spread of zero.
    const std::vector<float> x = {0.1f, 0.1f, 0.1f}, y = {0.1f, 0.2f, 0.3f}, z = {1, 1, 1};
    FrameChannels c;
    c.x = view(x, VYO_DataFormatFloat32, VYO_UnitMeter, 1, 3);
    c.y = view(y, VYO_DataFormatFloat32, VYO_UnitMeter, 1, 3);
    c.z = view(z, VYO_DataFormatFloat32, VYO_UnitMeter, 1, 3);
    const FrameMessages m = frameMessages(c, {});
    EXPECT_FALSE(m.cameraInfo.fit.fitted);
    for (double k : m.cameraInfo.k) EXPECT_EQ(k, 0);
}

TEST(FrameMessages, UnreadableChannelsAreRefused) {
    const std::vector<uint16_t> data(4, 1);
    FrameChannels wrongFormat;
    // Each case breaks one thing: here the format, while unit, size and data are in order.
    wrongFormat.distance = view(data, VYO_DataFormatAux0x42, VYO_UnitMillimeter, 2, 2);
    EXPECT_THROW(frameMessages(wrongFormat, {}), std::invalid_argument);
    FrameChannels notALength;
    // A distance has to be converted to metres, which a value without a unit does not allow.
    notALength.distance = view(data, VYO_DataFormatUInt16, VYO_UnitUnitless, 2, 2);
    EXPECT_THROW(frameMessages(notALength, {}), std::invalid_argument);
    FrameChannels noData;
    noData.distance = ChannelView{nullptr, VYO_DataFormatUInt16, VYO_UnitMillimeter, 2, 2};
    EXPECT_THROW(frameMessages(noData, {}), std::invalid_argument);
    const std::vector<float> xyz(4, 1.0f);
    FrameChannels shortY;
    shortY.x = shortY.z = view(xyz, VYO_DataFormatFloat32, VYO_UnitMeter, 2, 2);
    // Y has two pixels where X and Z have four, so a loop over X's size would run past the end of
    // Y's view.
    shortY.y = view(xyz, VYO_DataFormatFloat32, VYO_UnitMeter, 2, 1);
    EXPECT_THROW(frameMessages(shortY, {}), std::invalid_argument) << "Y smaller than X and Z";
}

struct NameCase {
    const char* label;
    const char* name;
    bool valid;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }

class RosNames : public ::testing::TestWithParam<NameCase> {};

// rosNameProblem returns an empty text for a valid name and otherwise the reason, which is printed
// if the case fails.
TEST_P(RosNames, Validity) {
    const NameCase& c = GetParam();
    EXPECT_EQ(rosNameProblem(c.name).empty(), c.valid) << c.name << ": " << rosNameProblem(c.name);
}

// One leading slash is allowed. Each part between slashes must be non-empty and must not start
// with a digit; double underscores, dashes and spaces are refused.
INSTANTIATE_TEST_SUITE_P(Cases, RosNames,
                         ::testing::Values(NameCase{"plain", "vyo", true}, NameCase{"nested", "vyo/cam_2", true},
                                           NameCase{"leadingSlash", "/vyo/a", true}, NameCase{"empty", "", false},
                                           NameCase{"slashOnly", "/", false}, NameCase{"trailing", "vyo/", false},
                                           NameCase{"emptyPart", "vyo//a", false},
                                           NameCase{"digitFirst", "vyo/1234", false},
                                           NameCase{"doubleUnderscore", "vyo__a", false},
                                           NameCase{"dash", "vyo-a", false}, NameCase{"space", "vyo a", false}),
                         [](const auto& info) { return std::string(info.param.label); });

// ROS 2 puts "rt/" in front of topic names on DDS. A leading slash in the given name is dropped
// first, so no double slash appears.
TEST(RosNames, TopicsOnDds) {
    EXPECT_EQ(ddsTopicName("vyo", "points"), "rt/vyo/points");
    EXPECT_EQ(ddsTopicName("/vyo/s_42", "depth/image_raw"), "rt/vyo/s_42/depth/image_raw");
}

TEST(TopicList, WordsAndMistakes) {
    const TopicSet some = parseTopics("points,depth");
    EXPECT_TRUE(some[static_cast<std::size_t>(Topic::points)]);
    EXPECT_TRUE(some[static_cast<std::size_t>(Topic::depth)]);
    EXPECT_FALSE(some[static_cast<std::size_t>(Topic::amplitude)]);
    // All five words together must set each entry, so a topic added to the set without a word here
    // makes the loop fail.
    const TopicSet all = parseTopics("depth,distance,amplitude,points,camera_info");
    for (bool on : all) EXPECT_TRUE(on);
    // An empty word is an error wherever it stands, and one unknown word refuses the whole list.
    for (const char* bad : {"", "depth,", "pointz", "depth,,points"}) {
        EXPECT_THROW(parseTopics(bad), std::invalid_argument) << bad;
    }
}

} // namespace
} // namespace vyo::dds
