// The camera's bulk command protocol: commands go to endpoint 0x06 as an 8-
// or 12-byte header, status and register replies come from 0x88, frame data
// from 0x82. Each exchange runs under its slot's commandMutex.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "usb_results.h"

namespace vyo::usb {

enum CommandCode : uint8_t {
    commandFlash = 0x10, // flash command, or file transfer at address 0x13
    commandRegisterRead = 0x20,
    commandRegisterWrite = 0x30,
    commandDataRead = 0x40,
};

inline constexpr uint8_t fileTransferAddress = 0x13;
inline constexpr uint8_t flashCommandRegister = 20;
inline constexpr uint8_t flashUnlockRegister = 21;

// Transfer types of a file transfer, also the register 20 commands that store them.
inline constexpr uint32_t transferTypeWiggling = 16;
inline constexpr uint32_t transferTypeFirmware = 0xA0;
inline constexpr uint32_t flashStoreConfiguration = 1;

struct CommandHeader {
    std::array<uint8_t, 12> bytes{};
    uint32_t size = 8; // 8 without a value, 12 with one
};

// totalLength is the header plus the payload that follows it (if any).
CommandHeader buildCommandHeader(uint8_t code, uint8_t registerCount, uint8_t address);
CommandHeader buildCommandHeader(uint8_t code, uint8_t registerCount, uint8_t address, uint32_t value,
                                 uint32_t payloadLength = 0);

// Internal result of a register command for the camera's result code.
UsbResult registerResultForCode(uint8_t code);

// usbOk, usbTransferFailed, usbBadAddress, a usbRegister... refusal or
// usbBadSlot; value untouched unless usbOk.
UsbResult readRegister(uint32_t slotIndex, uint32_t address, uint32_t& value);
UsbResult writeRegister(uint32_t slotIndex, uint32_t address, uint32_t value);

// Reads exactly buffer.size() bytes of frame data. usbOk, usbTransferFailed,
// usbShortData, usbRefused or usbBadSlot.
UsbResult readDataBlock(uint32_t slotIndex, std::span<uint8_t> buffer);

// One frame fetch as a single exchange: register 3 gives the length of the
// pending transfer, then that many bytes are read from 0x82 into raw (resized
// to the length; its capacity is kept, so a reused vector does not allocate
// in steady state). Holding commandMutex across both keeps two fetches on one
// camera from taking each other's data.
struct FrameTransfer {
    UsbResult registerResult = usbOk; // readRegister result for register 3; data not read unless usbOk
    UsbResult dataResult = usbOk;     // readDataBlock result; usbOutOfMemory when the length exceeds maxLength
    uint32_t length = 0;    // value of register 3
};
FrameTransfer readFrameTransfer(uint32_t slotIndex, std::vector<uint8_t>& raw, uint32_t maxLength);

// Unlock, register 20 command, lock; under commandMutex. usbOk,
// usbTransferFailed, usbRefused or usbBadSlot.
UsbResult commitFlash(uint32_t slotIndex, uint32_t command);

// A file transfer of the given type: header, payload in one write, status;
// then, when commit is set, the commitFlash sequence with the type as the
// command, all under one hold of commandMutex. usbOk, usbTransferFailed,
// usbRefused or usbBadSlot (usbOutOfMemory for a payload too long to send).
UsbResult transferFile(uint32_t slotIndex, uint32_t transferType, std::span<const uint8_t> payload, bool commit);

} // namespace vyo::usb
