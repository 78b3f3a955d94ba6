// Camera and library registers and the camera settings built on them. The
// arithmetic is kept in small pure functions; the settings work on an open
// instance through the command protocol.
#pragma once

#include <cstdint>
#include <optional>

#include "usbframes/acquire.h"
#include "camera_registers.h"
#include "usb_instance.h"
#include "vyo/vyo.h"

namespace vyo::usb {

using vyo::isNewFirmware;
using vyo::newFirmwareDate;
using vyo::rearrangeFirmwareDate;

// Unambiguous range of a modulation frequency in millimetres, single precision.
float unambiguousRangeMm(uint32_t frequencyHz);

// Truncation toward zero of a float that is range-checked first (an
// out-of-range conversion is undefined). Empty when not finite or out of range.
std::optional<int32_t> truncToInt32(float value);
std::optional<uint32_t> truncToUint32(float value);

// The frame-rate register's value for a rate (register 127 on new firmware,
// the period register 131 on old); empty for a rate the register cannot hold.
std::optional<uint32_t> frameRateRegisterValue(bool newFirmware, float frameRate);

// Registers 132, 133 and 15 for a frame mode.
struct FrameModeWords {
    bool writes = false; // mode 0 writes nothing
    uint32_t modeWordA = 0;
    uint32_t modeWordB = 0;
    uint32_t sensorModeAnd = 0xFFFFFFFFu;
    uint32_t sensorModeOr = 0;
};
FrameModeWords frameModeWords(VYO_FrameMode mode);

// Offset register (120-126) for a modulation frequency, by f / 100000.
std::optional<uint32_t> offsetRegisterFor(uint32_t frequencyHz);

// The settings, each on an open instance.
VYO_Status readRegisters(UsbInstance& instance, uint32_t address, uint32_t* data, uint32_t* count);
VYO_Status writeRegisters(UsbInstance& instance, uint32_t address, const uint32_t* data, uint32_t* count);
VYO_Status setFrameMode(UsbInstance& instance, VYO_FrameMode mode);
VYO_Status setIntegrationTime(UsbInstance& instance, uint32_t integrationTime);
VYO_Status getIntegrationTime(UsbInstance& instance, uint32_t& integrationTime);
VYO_Status setFrameRate(UsbInstance& instance, float frameRate);
VYO_Status getFrameRate(UsbInstance& instance, float& frameRate);
VYO_Status setGlobalOffset(UsbInstance& instance, float offsetMm);
VYO_Status getGlobalOffset(UsbInstance& instance, float& offsetMm);
VYO_Status writeCurrentConfigToNvm(UsbInstance& instance);

} // namespace vyo::usb
