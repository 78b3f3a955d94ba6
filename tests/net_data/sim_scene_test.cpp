// The simulated camera builds its images from kept wall and box images; every
// pixel must still be what the per-pixel scene function gives, since the
// stream tests check received frames against those images.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "sim/netcam/scene.h"

namespace {

using vyo::sim::net::SceneGeometry;

struct SceneCase {
    const char* name;
    SceneGeometry geometry;
};

void PrintTo(const SceneCase& k, std::ostream* os) { *os << k.name; }

class SceneImages : public ::testing::TestWithParam<SceneCase> {};

TEST_P(SceneImages, MatchThePerPixelSceneForEveryCounterPosition) {
    const SceneGeometry g = GetParam().geometry;
    // Counters across a full travel of the box, its wrap, and the 16-bit end.
    for (uint16_t counter : {0, 1, 7, 39, 40, 41, 100, 1000, 65535}) {
        for (uint32_t id : {1u, 2u, 4u, 8u, 16u, 32u}) {
            const std::vector<uint8_t> image = vyo::sim::net::cameraImage(g, id, counter);
            ASSERT_EQ(image.size(), std::size_t{g.width} * g.height * 2);
            for (uint32_t y = 0; y < g.height; ++y)
                for (uint32_t x = 0; x < g.width; ++x) {
                    const std::size_t at = (std::size_t{y} * g.width + x) * 2;
                    const uint16_t got = static_cast<uint16_t>(image[at] | image[at + 1] << 8);
                    ASSERT_EQ(got, vyo::sim::net::cameraPixel(g, id, counter, x, y))
                        << "image " << id << ", counter " << counter << ", pixel " << x << "," << y;
                }
        }
    }
}

// Alternating geometries also exercise the kept images being looked up again,
// with and without the patches that measure nothing.
INSTANTIATE_TEST_SUITE_P(Geometries, SceneImages,
                         ::testing::Values(SceneCase{"Qqvga", {160, 120, 80, 60}}, SceneCase{"Vga", {640, 480, 320, 240}},
                                           SceneCase{"Tiny", {3, 2, 2, 1}}, SceneCase{"QqvgaAllMeasured", {160, 120, 80, 60, false}},
                                           SceneCase{"QqvgaAgain", {160, 120, 80, 60}}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
