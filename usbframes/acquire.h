// One raw transfer into a frame: picks the blocks the frame mode needs,
// converts them and fills the frame and channel header values.
#pragma once

#include <cstdint>

#include "conversions.h"
#include "frame.h"
#include "raw_format.h"
#include "vyo/vyo.h"

namespace vyo {

// What the assembly needs besides the raw bytes: a snapshot of the handle's
// settings taken when the frame is fetched.
struct AcquireSettings {
    int32_t frameMode = 1;
    uint32_t firmwareVersionWord = 0; // camera register 56
    DirectionArrays directions;
    const float* zFactors = nullptr; // pixelCount factors
    DistanceFilterSettings filter;
};

// Frame modes the camera's transfers can be turned into (0 to 8 without 5).
bool frameModeSupported(int32_t frameMode);

// Decisions of the firmware-date rule and the temperature encoding.
void firmwareVersionOf(uint32_t firmwareDateWord, uint32_t firmwareVersionWord, VYO_Frame& frame);
float temperatureOf(uint32_t word);

// VYO_StatusOk with a new frame in out; otherwise
// VYO_StatusIllegalOperation (frame mode), VYO_StatusUnexpectedDataFormat
// (the transfer does not fit the mode) or VYO_StatusOutOfMemory, and out stays
// empty. Allocates only the frame it hands out; the workspace is reused.
VYO_Status assembleFrame(RawBytes raw, const AcquireSettings& settings, ConversionWorkspace& ws,
                         FramePtr& out) noexcept;

} // namespace vyo
