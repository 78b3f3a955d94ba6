// The room the simulated Q410 films for people trying the project: a wall at
// about 3 m, turned a little, and a ball at 1.6 m moving across it. The vyo
// tool, the Python binding and USBCAM_SIM_CAMERAS all show this one scene,
// with a dark patch and a reflector the camera cannot measure.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "sim_camera.h"

namespace {

enum class Patch { none, dark, reflector };

Patch patchAt(const void* context, int row, int col) {
    const auto* o = static_cast<const usbcam_room_options*>(context);
    if (o != nullptr && o->invalidPixels == 0) return Patch::none;
    if (row < 15 && col < 20) return Patch::dark;
    if (row >= 96 && row < 106 && col >= 130 && col < 140) return Patch::reflector;
    return Patch::none;
}

} // namespace

extern "C" USBCAM_VISIBLE uint16_t usbcam_room_scene(void* context, int content, uint32_t n, int row, int col) {
    // Too little light or too much: the camera gives no distance, only the reason.
    if (const Patch patch = patchAt(context, row, col); patch != Patch::none) {
        switch (content) {
        case 1: return 0;
        case 2: return patch == Patch::dark ? static_cast<uint16_t>(2 + (col & 3)) : USBCAM_ROOM_SATURATED_AMPLITUDE;
        case 4: return patch == Patch::dark ? USBCAM_ROOM_FLAG_LOW_SIGNAL : USBCAM_ROOM_FLAG_SATURATED;
        default: break;
        }
    }
    constexpr double range = 7.494811; // metres at code 65535, 20 MHz
    constexpr double degree = std::numbers::pi / 180.0;
    const double fx = 80.0 / std::tan(41.4 * degree), fy = 60.0 / std::tan(31.9 * degree);
    double dx = (col - 79.5) / fx, dy = (row - 59.5) / fy, dz = 1.0;
    const double len = std::sqrt(dx * dx + dy * dy + dz * dz);
    dx /= len, dy /= len, dz /= len;
    // Wall: z = 3.0 + 0.3 * x; the camera measures along the ray.
    double d = 3.0 / (dz - 0.3 * dx);
    const double cx = -0.8 + 0.02 * static_cast<double>(n % 80), cz = 1.6, r = 0.35;
    const double b = dx * cx + dz * cz, c = cx * cx + cz * cz - r * r, disc = b * b - c;
    bool ball = false;
    if (disc > 0 && b - std::sqrt(disc) > 0) {
        d = b - std::sqrt(disc);
        ball = true;
    }
    switch (content) {
    case 1: return static_cast<uint16_t>(std::lround(std::clamp(d / range, 0.0, 1.0) * 65535.0));
    case 2: { // brighter when near, a little texture on the wall
        const double texture = ball ? 1.0 : 0.85 + 0.15 * (((row / 8) + (col / 8)) % 2);
        return static_cast<uint16_t>(std::clamp(2400.0 / (d * d) * texture, 0.0, 4095.0));
    }
    case 4: return 0;
    default: return static_cast<uint16_t>(std::lround(std::clamp(d / range, 0.0, 1.0) * 4095.0));
    }
}
