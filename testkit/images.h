// Test images for the filter and the conversions.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "raw_transfer_builder.h"

namespace vyo::test {

inline std::vector<float> randomImage(uint32_t seed, float lo, float hi) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(pixels);
    for (float& x : v) x = d(rng);
    return v;
}

// Distance codes of a room as the camera sees it at 20 MHz: a back wall, a
// floor, a box in front, sensor noise and a few dropped (zero) pixels.
inline uint16_t sceneCode(int r, int c, std::mt19937& rng) {
    std::normal_distribution<double> noise(0.0, 0.01);
    double d = 5.2 + 0.004 * (c - 80);                 // wall, slightly oblique
    if (r > 70) d = std::min(d, 1.0 + 60.0 / (r - 60)); // floor
    if (r > 40 && r < 90 && c > 50 && c < 100) d = 2.3 + 0.002 * (r - 40); // box
    d += noise(rng);
    if (rng() % 97 == 0) return 0;                      // dropped pixel
    const double code = d / 7.494811 * 65535.0;
    return static_cast<uint16_t>(std::clamp(code, 0.0, 65535.0));
}

inline std::vector<uint16_t> sceneCodes(uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint16_t> codes(pixels);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) codes[std::size_t(r) * columns + c] = sceneCode(r, c, rng);
    return codes;
}

inline std::vector<float> sceneDistances(uint32_t seed) {
    const float scale = (149896224.0f / 20000000.0f) / 65535.0f;
    std::vector<float> d;
    for (uint16_t code : sceneCodes(seed)) d.push_back(static_cast<float>(code) * scale);
    return d;
}

} // namespace vyo::test
