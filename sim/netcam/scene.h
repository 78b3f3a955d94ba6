// The synthetic scene the simulated camera films: a sloping wall at a depth
// of about 3 m with a box at 1.5 m that moves one step to the right every
// frame. Two fixed patches of the wall give no measurement, as real scenes
// have: a dark, absorbing one in the top left corner (too little light) and a
// retro-reflector near the bottom right (saturated). Their distance and
// coordinates are 0, their flags say why.
// Every pixel of every image is a fixed function of the frame counter, so a
// test can check a received frame bit for bit.
#pragma once

#include <cstdint>
#include <vector>

namespace vyo::sim::net {

struct SceneGeometry {
    uint16_t width = 160;
    uint16_t height = 120;
    // The camera's auxiliary image (identifier 4096) has a resolution of its own.
    uint16_t width4096 = 80;
    uint16_t height4096 = 60;
    bool invalidPixels = true; // false: every pixel measured (no dark patch, no reflector)
};

// Flag bits of the camera's flag image (identifier 64): bit 0 the box, bit 1
// too little light, bit 2 saturated; bits 4 to 7 the frame counter's.
inline constexpr uint16_t flagBox = 0x1, flagLowSignal = 0x2, flagSaturated = 0x4;

enum class PixelState { measured, lowSignal, saturated };
PixelState scenePixelState(const SceneGeometry& g, uint32_t x, uint32_t y);

// Interface axes, millimetres, origin at the camera: Z away from the camera,
// X to the right, Y down (a right-handed frame). The distance is the length
// of (X, Y, Z), rounded to the millimetre.
uint16_t sceneDistance(const SceneGeometry& g, uint16_t counter, uint32_t x, uint32_t y);
int16_t sceneX(const SceneGeometry& g, uint16_t counter, uint32_t x, uint32_t y);
int16_t sceneY(const SceneGeometry& g, uint16_t counter, uint32_t x, uint32_t y);
int16_t sceneZ(const SceneGeometry& g, uint16_t counter, uint32_t x, uint32_t y);

// The 16-bit value the camera sends for pixel (x, y) of its image `cameraId`
// (the identifiers of the image-mode table, before any axis conversion). Its
// coordinate images are in the camera's own axes: image 4 holds Z, image 8
// minus X, image 16 minus Y.
uint16_t cameraPixel(const SceneGeometry& g, uint32_t cameraId, uint16_t counter, uint32_t x, uint32_t y);

// A whole camera image as sent: width x height pixels (the 4096 resolution for
// identifier 4096), two bytes each, little-endian.
std::vector<uint8_t> cameraImage(const SceneGeometry& g, uint32_t cameraId, uint16_t counter);

} // namespace vyo::sim::net
