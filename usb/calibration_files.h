// The calibration files of a USB handle: the calibration file behind custom
// direction arrays, the zFactors file and the wiggling table upload, and the
// steps of VYOopen that install them.
#pragma once

#include <cstdint>
#include <vector>

#include "usb_instance.h"
#include "vyo/vyo.h"

namespace vyo::usb {

// The calibration-file step of VYOopen: reads, checks and installs the
// direction arrays of the file in the instance's slot. VYO_StatusOk, or the
// status that ends VYOopen after the failure has been reported as an event.
VYO_Status loadCalibrationFile(UsbInstance& instance, const char* path);

// Fills instance.zFactors from a zFactors file. 0, -1 (cannot be opened or
// not exactly 19200 factors), -16 (a line that is not a number), -17 (memory).
int restoreZFactors(UsbInstance& instance, const char* path);

// A whole file, zero-padded to a multiple of 4 bytes. 0, -4 (cannot be
// opened), -11 (fewer bytes read than its size) or -99 (memory).
int readUploadFile(const char* path, std::vector<uint8_t>& buffer);

// Wiggling table: with upload, the file goes to the camera as transfer type
// 16; with commit, the camera stores the table in flash (register 20
// command 16). 0, -3, -4, -11, -12, -20 or -99.
int transferCalibrationFile(uint32_t slotIndex, const char* path, bool upload, bool commit);

// VYOopen after the frame mode and the callbacks are set: the calibration
// file (custom direction arrays installed in the slot) and the wiggling
// upload. The status ends VYOopen when not VYO_StatusOk; the caller then
// releases the slot and the instance (and with it whatever was allocated).
VYO_Status installCalibration(UsbInstance& instance, const VYO_Config& config);

// VYOopen after register 56 and the filter registers: the zFactors file, or
// 19200 factors of 1.0 without one.
VYO_Status installZFactors(UsbInstance& instance, const VYO_Config& config);

} // namespace vyo::usb
