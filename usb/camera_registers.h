// The camera's registers that the library uses, and the registers the library
// serves itself. Light on purpose: the command protocol and the device table
// name registers too.
#pragma once

#include <cstdint>

namespace vyo::usb {

// Camera registers used by the library.
enum CameraRegister : uint32_t {
    regIdentity = 1,
    regFirmwareDate = 2,
    regTransferLength = 3,
    regSensorMode = 15,
    regFirmwareVersion = 56,
    regOffsetFirst = 120, // 120-126: offsets for 5, 7.5, 10, 15, 20, 25, 30 MHz
    regFrameRate = 127,
    regIntegrationTime = 129,
    regModulationFrequency = 130,
    regFramePeriod = 131,
    regModeWordA = 132,
    regModeWordB = 133,
    regGlobalOffset = 134,
};

// Registers the library serves itself.
enum LibraryRegister : uint32_t {
    libRegCommitWiggling = 257,
    libRegFilterEnabled = 480,
    libRegFilterWindowSize = 486,
};

} // namespace vyo::usb
