// Register access and the camera settings built on registers.
#pragma once

#include <cstdint>
#include <optional>

#include "net_instance.h"

namespace vyo::net {

namespace regs {
inline constexpr uint16_t mode = 0x0004;
inline constexpr uint16_t integrationTime = 0x0005;
inline constexpr uint16_t deviceType = 0x0006;
inline constexpr uint16_t firmwareVersion = 0x0008;
inline constexpr uint16_t modulationFrequency = 0x0009;
inline constexpr uint16_t frameRate = 0x000A;
inline constexpr uint16_t serialLow = 0x000C;
inline constexpr uint16_t serialHigh = 0x000D;
inline constexpr uint16_t unlock = 0x0022;
inline constexpr uint16_t configCommand = 0x0033;
inline constexpr uint16_t configResult = 0x0034;
inline constexpr uint16_t globalOffsetFirst = 0x00C1;
inline constexpr uint16_t updateStatus = 0x01D1;
} // namespace regs

inline constexpr uint16_t modeFieldMask = 0x07F8;

// The register functions behind the exported ones, on an entered handle.
// The register count of a request (0 when refused); count is zeroed.
uint32_t registerCount(uint32_t address, const void* data, uint32_t* count);
// n registers from address (n from registerCount); count, if given, receives
// the number read or written.
VYO_Status readRegisters(NetInstance& instance, uint32_t address, uint32_t* data, uint32_t n, uint32_t* count);
VYO_Status writeRegisters(NetInstance& instance, uint32_t address, const uint32_t* data, uint32_t n, uint32_t* count);
// One register, through the same functions (and their traces).
VYO_Status readRegister(NetInstance& instance, uint16_t address, uint32_t& value);
VYO_Status writeRegister(NetInstance& instance, uint16_t address, uint32_t value);

VYO_Status sendReset(NetInstance& instance);
// The mode register field of a frame mode; none for modes the camera lacks.
std::optional<uint32_t> frameModeField(VYO_FrameMode frameMode);
VYO_Status setFrameMode(NetInstance& instance, VYO_FrameMode frameMode);
// The frame mode whose field the mode register holds; none for a field no mode sets.
std::optional<VYO_FrameMode> frameModeOfField(uint32_t modeRegister);
VYO_Status getFrameMode(NetInstance& instance, VYO_FrameMode* frameMode);
VYO_Status getIntegrationTime(NetInstance& instance, uint32_t* value);
VYO_Status setIntegrationTime(NetInstance& instance, uint32_t value);
VYO_Status getFrameRate(NetInstance& instance, float* value);
VYO_Status setFrameRate(NetInstance& instance, float value);
VYO_Status getModulationFrequency(NetInstance& instance, uint32_t* value);
VYO_Status setModulationFrequency(NetInstance& instance, uint32_t value);
VYO_Status getGlobalOffset(NetInstance& instance, float* value);
VYO_Status setGlobalOffset(NetInstance& instance, float value);
VYO_Status writeCurrentConfigToNvm(NetInstance& instance);
VYO_Status restoreDefaultConfig(NetInstance& instance);

} // namespace vyo::net
