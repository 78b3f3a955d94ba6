// Exported functions: firmware into the camera's flash.
#include <climits>
#include <span>
#include <vector>

#include "api_entry.h"
#include "file_read.h"
#include "flash_transfer.h"
#include "info_event.h"

using namespace vyo::usb;

namespace {

void progressOf(VYO_ProgressCallback progress, VYO_Status status, uint8_t percentage) {
    if (progress != nullptr) progress(status, percentage);
}

VYO_Status flashUpdate(UsbInstance& instance, const VYO_FlashUpdateConfig& request, VYO_ProgressCallback progress) {
    progressOf(progress, VYO_StatusOk, 0);
    int r = transferFirmware(instance.slotIndex, std::span(request.data, request.dataLen));
    if (r != 0) {
        vyo::reportInfoEvent(instance.sink, 5, VYO_EventIdControlInterfaceError, r,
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
    const vyo::FileReadResult read = vyo::readFileBytes(fileName, image, std::size_t{INT_MAX - 12});
    if (read.outcome == vyo::FileRead::cannotOpen) {
        vyo::reportInfoEvent(instance.sink, 5, VYO_EventIdControlInterfaceError, read.openError,
                             "VYOfirmwareUpdate: Could not open file");
        return VYO_StatusInvalidParameter;
    }
    if (read.outcome == vyo::FileRead::outOfMemory) return VYO_StatusOutOfMemory;
    if (read.outcome != vyo::FileRead::ok) {
        vyo::reportInfoEvent(instance.sink, 5, VYO_EventIdControlInterfaceError, 0,
                             "VYOfirmwareUpdate: Error reading firmware file");
        return VYO_StatusRuntimeError;
    }
    VYO_FlashUpdateConfig request{VYO_FlashTargetFirmware, 0, 0, image.data(), static_cast<uint32_t>(image.size())};
    VYO_Status s = flashUpdate(instance, request, progress);
    if (s != VYO_StatusOk) {
        vyo::reportInfoEvent(instance.sink, 5, VYO_EventIdControlInterfaceError, s,
                             "VYOfirmwareUpdate: error while doing firmware update");
        return VYO_StatusFlashingFailed;
    }
    return VYO_StatusOk;
}

} // namespace

extern "C" {

VYO_API VYO_Status VYO_CALL VYOflashUpdate(VYO_Handle handle, const VYO_FlashUpdateConfig* request,
                                           VYO_ProgressCallback progress) {
    return vyo::guardedCall([&]() -> VYO_Status {
        InstanceLease lease = enterInstance(handle);
        if (!lease || request == nullptr || (request->data == nullptr && request->dataLen != 0)) {
            progressOf(progress, VYO_StatusInvalidParameter, 0);
            return VYO_StatusInvalidParameter;
        }
        return flashUpdate(*lease, *request, progress);
    });
}

VYO_API VYO_Status VYO_CALL VYOfirmwareUpdate(VYO_Handle handle, const char* fileName, VYO_ProgressCallback progress) {
    if (fileName == nullptr) return VYO_StatusInvalidParameter;
    return onInstance(handle, [&](UsbInstance& i) { return firmwareUpdate(i, fileName, progress); });
}

} // extern "C"
