// What the fault suite's camera program and the suite agree on: the scene
// geometry of each run, the registers it holds and their values.
#pragma once

#include <cstdint>

#include "sim/netcam/scene.h"

namespace vyo::test::faultcam {

inline constexpr uint16_t firstRegister = 0x0300;
inline constexpr uint16_t registerCount = 32;
// Distinct for every register of the block, so that an answer meant for one
// read is told from the answer to another.
inline constexpr uint16_t registerValue(uint16_t address) {
    return static_cast<uint16_t>(0x5000u + (address - firstRegister) * 0x0111u);
}

inline constexpr uint32_t probeCount = 200;
inline constexpr uint16_t flushCounter = 60000; // and 60001: the last two frames of a run
// Before its frames a run sends one stray packet (frame 59999, index 64) that
// grows the receiver's packet slots; that frame never completes.
inline constexpr uint64_t strayFrames = 1;

// Same frame size, other pixels.
inline sim::net::SceneGeometry geometryOfRun(unsigned run) {
    return run % 2 == 1 ? sim::net::SceneGeometry{160, 120, 80, 60} : sim::net::SceneGeometry{120, 160, 60, 80};
}

} // namespace vyo::test::faultcam
