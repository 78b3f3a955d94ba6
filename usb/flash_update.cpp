/*
 * Takes a firmware image from memory or from a file and stores it in the camera as one file
 * transfer. The file path loads the bytes and hands them to the in-memory path, which brackets the
 * transfer with progress calls; the transfer step reorders the bytes and leaves locking and the
 * store command to transferFile. Failures come back as a status, most of them with an info event
 * that carries the underlying result code.
 */
#include "flash_update.h"

#include <climits>
#include <new>

#include "command_protocol.h"
#include "device_table.h"
#include "common/file_read.h"
#include "common/info_event.h"
#include "usb_results.h"

namespace vyo::usb {

namespace {

void progressOf(VYO_ProgressCallback progress, VYO_Status status, uint8_t percentage) {
    if (progress != nullptr) progress(status, percentage);
}

} // namespace

std::vector<uint8_t> wordReversedImage(std::span<const uint8_t> image) {
    std::vector<uint8_t> out(image.begin(), image.end());
    // Six bytes 01 02 03 04 05 06 leave as 04 03 02 01 05 06: at i = 4 the test 8 <= 6 fails, so
    // the last two stay put.
    for (std::size_t i = 0; i + 4 <= out.size(); i += 4) {
        std::swap(out[i], out[i + 3]);
        std::swap(out[i + 1], out[i + 2]);
    }
    return out;
}

UsbResult transferFirmware(uint32_t slotIndex, std::span<const uint8_t> image) {
    if (!slotOpen(slotIndex)) return usbBadSlot;
    std::vector<uint8_t> wire;
    try {
        wire = wordReversedImage(image);
    } catch (const std::bad_alloc&) {
        return usbOutOfMemory;
    }
    // With commit set, the unlock, store and lock commands follow the payload under the same hold
    // of commandMutex, so no other command gets in between.
    return transferFile(slotIndex, transferTypeFirmware, wire, true);
}

VYO_Status flashUpdate(UsbInstance& instance, const VYO_FlashUpdateConfig& request, VYO_ProgressCallback progress) {
    // An image of nothing is no firmware: refused before the camera sees it.
    if (request.dataLen == 0) {
        reportInfoEvent(instance.sink, 5, VYO_EventIdControlInterfaceError, 0,
                        "VYOflashUpdate: empty image, nothing sent");
        progressOf(progress, VYO_StatusInvalidParameter, 0);
        return VYO_StatusInvalidParameter;
    }
    // Progress has no steps between 0 and 100, and the callback runs on the calling thread while
    // commandMutex is not held here.
    progressOf(progress, VYO_StatusOk, 0);
    int r = transferFirmware(instance.slotIndex, std::span(request.data, request.dataLen));
    if (r != 0) {
        reportInfoEvent(instance.sink, 5, VYO_EventIdControlInterfaceError, r,
                             "VYOflashUpdate: error firmware update");
        progressOf(progress, VYO_StatusFlashingFailed, 0);
        return VYO_StatusFlashingFailed;
    }
    progressOf(progress, VYO_StatusOk, 100);
    return VYO_StatusOk;
}

VYO_Status firmwareUpdate(UsbInstance& instance, const char* fileName, VYO_ProgressCallback progress) {
    // The image goes out in one bulk write behind a 12-byte header, so a size
    // that write cannot carry is not read either.
    std::vector<uint8_t> image;
    const FileReadResult read = readFileBytes(fileName, image, std::size_t{INT_MAX - 12});
    if (read.outcome == FileRead::cannotOpen) {
        reportInfoEvent(instance.sink, 5, VYO_EventIdControlInterfaceError, read.openError,
                             "VYOfirmwareUpdate: Could not open file");
        return VYO_StatusInvalidParameter;
    }
    if (read.outcome == FileRead::outOfMemory) return VYO_StatusOutOfMemory;
    if (read.outcome != FileRead::ok) {
        reportInfoEvent(instance.sink, 5, VYO_EventIdControlInterfaceError, 0,
                             "VYOfirmwareUpdate: Error reading firmware file");
        return VYO_StatusRuntimeError;
    }
    // Caught here because a refusal by flashUpdate would reach the caller as
    // VYO_StatusFlashingFailed instead of an invalid parameter.
    if (image.empty()) {
        reportInfoEvent(instance.sink, 5, VYO_EventIdControlInterfaceError, 0,
                        "VYOfirmwareUpdate: empty firmware file, nothing sent");
        return VYO_StatusInvalidParameter;
    }
    // The request only borrows the bytes, so image must stay alive and unchanged until flashUpdate
    // returns.
    VYO_FlashUpdateConfig request{VYO_FlashTargetFirmware, 0, 0, image.data(), static_cast<uint32_t>(image.size())};
    VYO_Status s = flashUpdate(instance, request, progress);
    if (s != VYO_StatusOk) {
        reportInfoEvent(instance.sink, 5, VYO_EventIdControlInterfaceError, s,
                             "VYOfirmwareUpdate: error while doing firmware update");
        return VYO_StatusFlashingFailed;
    }
    return VYO_StatusOk;
}

} // namespace vyo::usb
