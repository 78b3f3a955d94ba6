// Exported functions: firmware into the camera's flash.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>
#include <span>
#include <vector>

#include "api_entry.h"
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

struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

VYO_Status firmwareUpdate(UsbInstance& instance, const char* fileName, VYO_ProgressCallback progress) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(fileName, "rb"));
    if (!file) {
        vyo::reportInfoEvent(instance.sink, 5, VYO_EventIdControlInterfaceError, errno,
                             "VYOfirmwareUpdate: Could not open file");
        return VYO_StatusInvalidParameter;
    }
    long size = -1;
    if (std::fseek(file.get(), 0, SEEK_END) == 0) size = std::ftell(file.get());
    std::rewind(file.get());
    // The image goes out in one bulk write behind a 12-byte header, so a size
    // that write cannot carry is not read either: that covers a directory,
    // which opens too and whose size may read as nearly 2^63.
    const bool sendable = size >= 0 && size <= long{INT_MAX - 12};
    std::vector<uint8_t> image(sendable ? static_cast<std::size_t>(size) : 0);
    std::size_t got = image.empty() ? 0 : std::fread(image.data(), 1, image.size(), file.get());
    if (!sendable || got < image.size()) {
        vyo::reportInfoEvent(instance.sink, 5, VYO_EventIdControlInterfaceError, static_cast<int32_t>(got),
                             "VYOfirmwareUpdate: Error reading firmware file");
        return VYO_StatusRuntimeError;
    }
    file.reset();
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
