// One raw transfer into a frame: picks the blocks the frame mode needs,
// converts them and fills the frame and channel header values.
#pragma once

#include <cstdint>

#include "conversions.h"
#include "common/frame.h"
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

// The firmware date (camera register 2, header word 2) holds DDMMYYYY in hex
// digits; rearranged to YYYYMMDD it compares in order. Firmware from this
// date on reports its version in register 56 and uses the newer settings.
inline constexpr uint32_t newFirmwareDate = 0x20140716;
inline uint32_t rearrangeFirmwareDate(uint32_t raw) {
    return (raw << 16) | ((raw >> 8) & 0xFF00u) | (raw >> 24);
}
inline bool isNewFirmware(uint32_t rearranged) { return rearranged >= newFirmwareDate; }

// Major, minor and non-functional version of a register-56 word; older
// firmware is 1.0.0.
struct FirmwareVersion {
    uint8_t versionMajor = 1, versionMinor = 0, versionNonFunc = 0;
};
FirmwareVersion firmwareVersionFromWord(uint32_t word);

// The frame's version by the firmware-date rule, and the temperature encoding.
void firmwareVersionOf(uint32_t firmwareDateWord, uint32_t firmwareVersionWord, VYO_Frame& frame);
float temperatureOf(uint32_t word);

// VYO_StatusOk with a new frame in out; otherwise
// VYO_StatusIllegalOperation (frame mode), VYO_StatusUnexpectedDataFormat
// (the transfer does not fit the mode) or VYO_StatusOutOfMemory, and out stays
// empty. Allocates only the frame it hands out; the workspace is reused.
VYO_Status assembleFrame(RawBytes raw, const AcquireSettings& settings, ConversionWorkspace& ws,
                         FramePtr& out) noexcept;

} // namespace vyo
