#include "scene.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace vyo::sim::net {

namespace {

struct Box {
    uint32_t left, right, top, bottom; // right and bottom exclusive
};

Box boxAt(const SceneGeometry& g, uint16_t counter) {
    const uint32_t boxW = g.width / 4u + 1, boxH = g.height / 3u + 1;
    const uint32_t travel = g.width > boxW ? g.width - boxW : 1;
    const uint32_t left = (counter * 3u) % travel;
    const uint32_t top = g.height / 3u;
    return {left, left + boxW, top, top + boxH};
}

bool inBox(const SceneGeometry& g, uint16_t counter, uint32_t x, uint32_t y) {
    const Box b = boxAt(g, counter);
    return x >= b.left && x < b.right && y >= b.top && y < b.bottom;
}

struct Point {
    int32_t x, y, z;
};

Point scenePoint(const SceneGeometry& g, uint16_t counter, uint32_t x, uint32_t y) {
    const int32_t z = inBox(g, counter, x, y) ? 1500 : 3000 + 2 * static_cast<int32_t>(y);
    return {(static_cast<int32_t>(x) - g.width / 2) * z / g.width,
            (static_cast<int32_t>(y) - g.height / 2) * z / g.width, z};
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
        const uint16_t why = state == PixelState::lowSignal   ? flagLowSignal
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

namespace {

// Images 1, 4, 8 and 16 depend on the counter only through where the box
// is: each pixel is one of two values that never change, the wall's or the
// box's. Both are kept per geometry (on the thread that streams), so a frame
// is rows copied from them instead of a square root and divisions per pixel:
// the cost that limits how many simulated cameras one host can run.
struct BackdropImages {
    uint16_t width = 0, height = 0;
    uint32_t cameraId = 0;
    bool invalidPixels = false;
    std::vector<uint8_t> wall, box; // little-endian 16-bit pixels
};

bool fromBackdrop(uint32_t cameraId) { return cameraId == 1 || cameraId == 4 || cameraId == 8 || cameraId == 16; }

uint16_t backdropPixel(const SceneGeometry& g, uint32_t cameraId, uint32_t x, uint32_t y, bool box) {
    // The dark patch and the reflector measure nothing: 0 in all four images.
    if (scenePixelState(g, x, y) != PixelState::measured) return 0;
    const int32_t z = box ? 1500 : 3000 + 2 * static_cast<int32_t>(y);
    const Point p{(static_cast<int32_t>(x) - g.width / 2) * z / g.width,
                  (static_cast<int32_t>(y) - g.height / 2) * z / g.width, z};
    switch (cameraId) {
    case 1: {
        const double squared = double(p.x) * p.x + double(p.y) * p.y + double(p.z) * p.z;
        return static_cast<uint16_t>(std::sqrt(squared) + 0.5);
    }
    case 4: return static_cast<uint16_t>(static_cast<int16_t>(p.z));
    case 8: return static_cast<uint16_t>(-static_cast<int16_t>(p.x));
    default: return static_cast<uint16_t>(-static_cast<int16_t>(p.y));
    }
}

// Kept for the whole process and shared by every streaming thread (a
// thread_local with a destructor is run on freed storage at thread exit by
// one of the Windows runtimes); never destroyed, so a thread still streaming
// at exit finds it whole.
struct BackdropCache {
    std::mutex mutex;
    std::vector<std::shared_ptr<const BackdropImages>> kept;
};

std::shared_ptr<const BackdropImages> backdrop(const SceneGeometry& g, uint32_t cameraId) {
    static BackdropCache* const cache = new BackdropCache;
    std::lock_guard lock(cache->mutex);
    for (const auto& b : cache->kept)
        if (b->width == g.width && b->height == g.height && b->cameraId == cameraId &&
            b->invalidPixels == g.invalidPixels)
            return b;
    if (cache->kept.size() >= 16) cache->kept.clear(); // a test walking through geometries keeps a bounded set
    auto b = std::make_shared<BackdropImages>();
    b->width = g.width;
    b->height = g.height;
    b->cameraId = cameraId;
    b->invalidPixels = g.invalidPixels;
    const std::size_t size = std::size_t{g.width} * g.height * 2;
    b->wall.resize(size);
    b->box.resize(size);
    std::size_t at = 0;
    for (uint32_t y = 0; y < g.height; ++y)
        for (uint32_t x = 0; x < g.width; ++x, at += 2)
            for (bool box : {false, true}) {
                const uint16_t v = backdropPixel(g, cameraId, x, y, box);
                std::vector<uint8_t>& image = box ? b->box : b->wall;
                image[at] = static_cast<uint8_t>(v);
                image[at + 1] = static_cast<uint8_t>(v >> 8);
            }
    cache->kept.push_back(b);
    return b;
}

} // namespace

std::vector<uint8_t> cameraImage(const SceneGeometry& g, uint32_t cameraId, uint16_t counter) {
    if (fromBackdrop(cameraId) && g.width > 0 && g.height > 0) {
        const std::shared_ptr<const BackdropImages> kept = backdrop(g, cameraId);
        const BackdropImages& b = *kept;
        std::vector<uint8_t> image = b.wall;
        const Box box = boxAt(g, counter);
        const uint32_t right = std::min<uint32_t>(box.right, g.width),
                       bottom = std::min<uint32_t>(box.bottom, g.height);
        for (uint32_t y = box.top; y < bottom && box.left < right; ++y) {
            const std::size_t from = (std::size_t{y} * g.width + box.left) * 2;
            std::memcpy(image.data() + from, b.box.data() + from, std::size_t{right - box.left} * 2);
        }
        return image;
    }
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

} // namespace vyo::sim::net
