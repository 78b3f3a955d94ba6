/*
 * Reads the calibration files named in the configuration and puts each where it takes effect:
 * direction arrays and zFactors in the instance's conversion settings, the wiggling table in the
 * camera. A null or empty name skips a file, except that missing zFactors are replaced by ones.
 * Files for the conversion settings are parsed into fresh buffers and moved in only on success, so
 * a rejected file leaves the earlier arrays in place. The wiggling path reads and pads the file,
 * builds the payload and only then starts the transfer.
 */
#include "calibration_files.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <new>
#include <string>

#include "usbframes/calibration.h"
#include "command_protocol.h"
#include "device_table.h"
#include "common/file_read.h"
#include "common/info_event.h"
#include "usb_results.h"

namespace vyo::usb {

namespace {

void report(const UsbInstance& instance, uint8_t level, VYO_EventId event, const char* text, int32_t code = 0) {
    reportInfoEvent(instance.sink, level, event, code, text);
}

bool named(const char* fileName) { return fileName != nullptr && fileName[0] != '\0'; }

} // namespace

VYO_Status loadCalibrationFile(UsbInstance& instance, const char* path) {
    report(instance, 8, VYO_EventIdInformation, path);
    // Installed only once the whole file has been read and checked.
    std::unique_ptr<float[]> x(new (std::nothrow) float[pixelCount]);
    std::unique_ptr<float[]> y(new (std::nothrow) float[pixelCount]);
    std::unique_ptr<float[]> z(new (std::nothrow) float[pixelCount]);
    if (!x || !y || !z) return VYO_StatusOutOfMemory;

    // Only the header and the pixel vectors are used: reading no further keeps
    // a huge file from being read whole; a shorter file is refused by the parser.
    std::vector<uint8_t> bytes;
    const FileReadResult read = readFileBytes(path, bytes, calibFileMinBytes, Overflow::keepFirst);
    // A path that cannot be opened counts as a bad parameter, a failed read as a runtime error.
    // Running out of memory returns its status without an event.
    if (read.outcome == FileRead::cannotOpen) {
        report(instance, 5, VYO_EventIdGenericError, "VYOopen: Could not open calibration file!");
        return VYO_StatusInvalidParameter;
    }
    if (read.outcome == FileRead::outOfMemory) return VYO_StatusOutOfMemory;
    if (read.outcome != FileRead::ok) {
        report(instance, 5, VYO_EventIdGenericError, "VYOopen: Error reading calibration file", 0);
        return VYO_StatusRuntimeError;
    }
    // Wrong magic, version or size, too short for every pixel, or a divisor of 0.
    if (parseCalibrationFile(bytes, x.get(), y.get(), z.get()) != VYO_StatusOk) {
        report(instance, 5, VYO_EventIdGenericError, "VYOopen: Invalid calibration file");
        return VYO_StatusInvalidParameter;
    }
    // Nothing below can fail: the moves only hand over pointers, so the three arrays are replaced
    // together and never mixed with those of another file.
    ConversionSettings& conversion = instance.conversion;
    conversion.customX = std::move(x);
    conversion.customY = std::move(y);
    conversion.customZ = std::move(z);
    report(instance, 8, VYO_EventIdInformation, "VYOopen: custom lens calibration file applied");
    return VYO_StatusOk;
}

ZFactorsResult restoreZFactors(UsbInstance& instance, const char* path) {
    std::vector<uint8_t> text;
    // No size limit, unlike the other two readers: the factors are text, whose length depends on
    // how the numbers are written.
    const FileReadResult read = readFileBytes(path, text, SIZE_MAX);
    if (read.outcome == FileRead::cannotOpen) {
        const std::string message = std::string("restoreZFactors(): Could not open file ") + path;
        report(instance, 2, VYO_EventIdGenericError, message.c_str(), read.openError);
        return zFactorsWrongCount;
    }
    if (read.outcome == FileRead::outOfMemory) return zFactorsOutOfMemory;
    if (read.outcome != FileRead::ok) return zFactorsWrongCount; // no text: no factors
    std::unique_ptr<float[]> factors(new (std::nothrow) float[pixelCount]);
    if (!factors) return zFactorsOutOfMemory;
    const ZFactorsResult result =
        parseZFactors(std::span<const char>(reinterpret_cast<const char*>(text.data()), text.size()), factors.get());
    // The parser may have filled part of the buffer before it failed; that buffer is then dropped
    // and the instance keeps the factors it had.
    if (result == zFactorsOk) instance.conversion.zFactors = std::move(factors);
    return result;
}

WigglingResult readUploadFile(const char* path, std::vector<uint8_t>& buffer) {
    // Each table byte travels as four behind a header whose length field is
    // 32 bits; a larger file is no table.
    constexpr std::size_t maxTableBytes = (INT_MAX - 12) / 4 / 4 * 4;
    // The limit works out at 536870908 bytes, itself a multiple of 4, so padding cannot lift a
    // file above it. Four times that plus 12 is 2147483644, which still fits in an int.
    const FileReadResult read = readFileBytes(path, buffer, maxTableBytes);
    switch (read.outcome) {
    case FileRead::ok: break;
    case FileRead::cannotOpen: return wigglingCannotOpen;
    case FileRead::readFailed: return wigglingCannotRead;
    case FileRead::tooLarge:
    case FileRead::outOfMemory: return wigglingOutOfMemory;
    }
    try {
        // Rounds up to whole 4-byte words: 5 bytes become 8, 8 stay 8, and an empty file stays
        // empty and still counts as wigglingOk.
        buffer.resize((buffer.size() + 3) / 4 * 4, 0);
    } catch (const std::bad_alloc&) {
        return wigglingOutOfMemory;
    }
    return wigglingOk;
}

namespace {

// Codes without a case of their own all become wigglingTransferFailed, so callers cannot tell
// those USB failures apart.
WigglingResult fromTransfer(UsbResult r) {
    switch (r) {
    case usbOk: return wigglingOk;
    case usbRefused: return wigglingRefused;
    case usbBadSlot: return wigglingBadSlot;
    case usbOutOfMemory: return wigglingOutOfMemory;
    default: return wigglingTransferFailed;
    }
}

} // namespace

WigglingResult transferCalibrationFile(uint32_t slotIndex, const char* path, bool upload, bool commit) {
    // Checked first, so a closed slot is reported before the file is touched.
    if (!slotOpen(slotIndex)) return wigglingBadSlot;
    // Without upload, path is not used and may be null. Commit alone sends just the flash command,
    // and with neither flag the call succeeds without doing anything.
    if (!upload) return commit ? fromTransfer(commitFlash(slotIndex, transferTypeWiggling)) : wigglingOk;
    std::vector<uint8_t> table;
    if (WigglingResult r = readUploadFile(path, table); r != wigglingOk) return r;
    std::vector<uint8_t> payload;
    try {
        payload = wigglingPayload(table);
    } catch (const std::bad_alloc&) {
        return wigglingOutOfMemory;
    }
    // Upload and commit under one hold of the slot's command mutex.
    return fromTransfer(transferFile(slotIndex, transferTypeWiggling, payload, commit));
}

VYO_Status installCalibration(UsbInstance& instance, const VYO_Config& config) {
    // The local file comes first, so when it is rejected no table has been sent to the camera.
    if (named(config.calibFileName))
        if (VYO_Status s = loadCalibrationFile(instance, config.calibFileName); s != VYO_StatusOk) return s;
    if (named(config.wigglingFileName)) {
        // Uploaded without a commit: opening a handle does not ask the camera to store the table
        // in flash.
        if (transferCalibrationFile(instance.slotIndex, config.wigglingFileName, true, false) != wigglingOk) {
            // The event carries -6 for every WigglingResult; the particular cause is not passed
            // on.
            reportInfoEvent(instance.sink, 3, VYO_EventIdGenericError, -6, "Error: wiggling correction not loaded");
            return VYO_StatusInvalidParameter;
        }
        reportInfoEvent(instance.sink, 3, VYO_EventIdInformation, 0, "Wiggling correction loaded");
    }
    return VYO_StatusOk;
}

namespace {

VYO_Status loadZFactors(UsbInstance& instance, const VYO_Config& config) {
    if (named(config.zFactorsFileName)) {
        const ZFactorsResult r = restoreZFactors(instance, config.zFactorsFileName);
        if (r != zFactorsOk) {
            reportInfoEvent(instance.sink, 3, VYO_EventIdGenericError, r, "Error: zFactors not loaded");
            return VYO_StatusInvalidParameter;
        }
        reportInfoEvent(instance.sink, 3, VYO_EventIdInformation, 0, "zFactors loaded");
        return VYO_StatusOk;
    }
    std::unique_ptr<float[]>& factors = instance.conversion.zFactors;
    // The reset frees any earlier factors even when the allocation yields null, so after a failure
    // here the pointer is null.
    factors.reset(new (std::nothrow) float[pixelCount]);
    if (!factors) return VYO_StatusOutOfMemory;
    for (uint32_t i = 0; i < pixelCount; ++i) factors[i] = 1.0f;
    reportInfoEvent(instance.sink, 8, VYO_EventIdInformation, 0, "zFactors set to 1 by default");
    return VYO_StatusOk;
}

} // namespace

VYO_Status installZFactors(UsbInstance& instance, const VYO_Config& config) {
    const VYO_Status status = loadZFactors(instance, config);
    const float* factors = instance.conversion.zFactors.get();
    // The status is tested first because factors may be null after a failure. The flag comes from
    // the values, not from where they came from: a file holding only 1.0 sets it too, while a
    // single factor of 0.999 clears it. It must be recomputed whenever zFactors is replaced.
    instance.conversion.zFactorsAllOne =
        status == VYO_StatusOk && std::all_of(factors, factors + pixelCount, [](float f) { return f == 1.0f; });
    return status;
}

} // namespace vyo::usb
