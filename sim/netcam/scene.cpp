#include "scene.h"

#include <cmath>

namespace vyo::sim {

namespace {

bool inBox(const SceneGeometry& g, uint16_t counter, uint32_t x, uint32_t y) {
    const uint32_t boxW = g.width / 4u + 1, boxH = g.height / 3u + 1;
    const uint32_t travel = g.width > boxW ? g.width - boxW : 1;
    const uint32_t left = (counter * 3u) % travel;
    const uint32_t top = g.height / 3u;
    return x >= left && x < left + boxW && y >= top && y < top + boxH;
}

struct Point {
    int32_t x, y, z;
};

Point scenePoint(const SceneGeometry& g, uint16_t counter, uint32_t x, uint32_t y) {
    const int32_t z = inBox(g, counter, x, y) ? 1500 : 3000 + 2 * static_cast<int32_t>(y);
    return {(static_cast<int32_t>(x) - g.width / 2) * z / g.width, (static_cast<int32_t>(y) - g.height / 2) * z / g.width,
            z};
}

} // namespace

// Both patches lie outside the rows the box crosses, so they never move.
PixelState scenePixelState(const SceneGeometry& g, uint32_t x, uint32_t y) {
    if (!g.invalidPixels) return PixelState::measured;
    if (x < g.width / 8u && y < g.height / 6u) return PixelState::lowSignal;
    const uint32_t rx = g.width * 3u / 4u, ry = g.height * 4u / 5u;
    if (x >= rx && x < rx + g.width / 16u && y >= ry && y < ry + g.height / 12u) return PixelState::saturated;
    return PixelState::measured;
}

namespace {

Point measuredPoint(const SceneGeometry& g, uint16_t counter, uint32_t x, uint32_t y) {
    return scenePixelState(g, x, y) == PixelState::measured ? scenePoint(g, counter, x, y) : Point{0, 0, 0};
}

} // namespace

int16_t sceneX(const SceneGeometry& g, uint16_t counter, uint32_t x, uint32_t y) {
    return static_cast<int16_t>(measuredPoint(g, counter, x, y).x);
}

int16_t sceneY(const SceneGeometry& g, uint16_t counter, uint32_t x, uint32_t y) {
    return static_cast<int16_t>(measuredPoint(g, counter, x, y).y);
}

int16_t sceneZ(const SceneGeometry& g, uint16_t counter, uint32_t x, uint32_t y) {
    return static_cast<int16_t>(measuredPoint(g, counter, x, y).z);
}

// A time-of-flight camera measures along the ray: the length of (X, Y, Z);
// 0 where it measured nothing.
uint16_t sceneDistance(const SceneGeometry& g, uint16_t counter, uint32_t x, uint32_t y) {
    const Point p = measuredPoint(g, counter, x, y);
    const double squared = double(p.x) * p.x + double(p.y) * p.y + double(p.z) * p.z;
    return static_cast<uint16_t>(std::sqrt(squared) + 0.5); // rounded: the length is positive
}

uint16_t cameraPixel(const SceneGeometry& g, uint32_t cameraId, uint16_t counter, uint32_t x, uint32_t y) {
    const bool box = inBox(g, counter, x, y);
    const PixelState state = scenePixelState(g, x, y);
    switch (cameraId) {
    case 1: return sceneDistance(g, counter, x, y);
    case 2:
        if (state == PixelState::lowSignal) return static_cast<uint16_t>(3 + (x & 3));
        if (state == PixelState::saturated) return 0xFFFF;
        return static_cast<uint16_t>(box ? 2000 + (counter & 0xFF) : 800 + x);
    case 4: return static_cast<uint16_t>(sceneZ(g, counter, x, y));
    case 8: return static_cast<uint16_t>(-sceneX(g, counter, x, y));
    case 16: return static_cast<uint16_t>(-sceneY(g, counter, x, y));
    case 32: return static_cast<uint16_t>((x ^ y) + counter);
    case 64: {
        const uint16_t why = state == PixelState::lowSignal ? flagLowSignal
                             : state == PixelState::saturated ? flagSaturated
                                                              : 0;
        return static_cast<uint16_t>((box ? flagBox : 0) | why | (counter & 0xF0));
    }
    case 128: return static_cast<uint16_t>(sceneDistance(g, counter, x, y) + counter);
    case 256: return static_cast<uint16_t>(sceneDistance(g, counter, x, y) + 1000 + counter);
    case 512: return static_cast<uint16_t>(sceneDistance(g, counter, x, y) + 2000 + counter);
    case 1024: return static_cast<uint16_t>(sceneDistance(g, counter, x, y) + 3000 + counter);
    case 2048: return static_cast<uint16_t>(x * y + counter);
    case 4096: return static_cast<uint16_t>(x + 3 * y + counter);
    default: return 0;
    }
}

std::vector<uint8_t> cameraImage(const SceneGeometry& g, uint32_t cameraId, uint16_t counter) {
    const uint32_t w = cameraId == 4096 ? g.width4096 : g.width;
    const uint32_t h = cameraId == 4096 ? g.height4096 : g.height;
    std::vector<uint8_t> image(std::size_t{w} * h * 2);
    std::size_t at = 0;
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            const uint16_t v = cameraPixel(g, cameraId, counter, x, y);
            image[at++] = static_cast<uint8_t>(v);
            image[at++] = static_cast<uint8_t>(v >> 8);
        }
    }
    return image;
}

} // namespace vyo::sim
