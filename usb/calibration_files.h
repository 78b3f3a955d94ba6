// The calibration files of a USB handle: the calibration file behind custom
// direction arrays, the zFactors file and the wiggling table upload, and the
// steps of VYOopen that install them.
#pragma once

#include <cstdint>
#include <vector>

#include "usbframes/calibration.h"
#include "usb_instance.h"
#include "vyo/vyo.h"

namespace vyo::usb {

// The calibration-file step of VYOopen: reads, checks and installs the
// direction arrays of the file in the instance's conversion settings. VYO_StatusOk, or the
// status that ends VYOopen after the failure has been reported as an event.
VYO_Status loadCalibrationFile(UsbInstance& instance, const char* path);

// Fills the instance's zFactors from a zFactors file; a file that cannot be opened
// is reported and counts as zFactorsWrongCount.
ZFactorsResult restoreZFactors(UsbInstance& instance, const char* path);

// Results of reading and sending the wiggling table: the file's own, then
// the transfer's (the same numbers as the UsbResult they stand for).
enum WigglingResult : int {
    wigglingOk = 0,
    wigglingTransferFailed = -3,
    wigglingCannotOpen = -4,
    wigglingCannotRead = -11,
    wigglingRefused = -12, // the camera refused the transfer or the commit
    wigglingBadSlot = -20,
    wigglingOutOfMemory = -99, // also: a file too large to be a table
};

// A whole file, zero-padded to a multiple of 4 bytes.
WigglingResult readUploadFile(const char* path, std::vector<uint8_t>& buffer);

// Wiggling table: with upload, the file goes to the camera as transfer type
// 16; with commit, the camera stores the table in flash (register 20
// command 16).
WigglingResult transferCalibrationFile(uint32_t slotIndex, const char* path, bool upload, bool commit);

// VYOopen after the frame mode and the callbacks are set: the calibration
// file (custom direction arrays installed in the instance) and the wiggling
// upload. The status ends VYOopen when not VYO_StatusOk; the caller then
// releases the slot and the instance (and with it whatever was allocated).
VYO_Status installCalibration(UsbInstance& instance, const VYO_Config& config);

// VYOopen after register 56 and the filter registers: the zFactors file, or
// 19200 factors of 1.0 without one.
VYO_Status installZFactors(UsbInstance& instance, const VYO_Config& config);

} // namespace vyo::usb
