// Exported functions: flash and firmware update of an Ethernet camera.
#include <cstdio>
#include <vector>

#include "common/api_boundary.h"
#include "common/file_read.h"
#include "flash_update.h"
#include "net_instance.h"
#include "net_report.h"

using namespace vyo;
using namespace vyo::net;

namespace {

// Sends an image to an Ethernet camera, either bytes the caller already holds or a whole firmware
// file. The file route reads the file into memory, wraps it in a firmware request and calls the
// exported VYOflashUpdate, so both routes end in flashUpdate. Problems with the file itself are
// told by event and status, not through the progress callback.
void firmwareError(NetInstance& i, int32_t status, const char* text) {
    report(i, 2, VYO_EventIdGenericError, status, text);
}

VYO_Status firmwareUpdate(NetInstance& i, VYO_Handle handle, const char* fileName, VYO_ProgressCallback progress) {
    std::vector<uint8_t> image;
    // The request's length field is 32 bits.
    const FileReadResult read = readFileBytes(fileName, image, 0xFFFFFFFFull);
    switch (read.outcome) {
    case FileRead::ok: break;
    case FileRead::cannotOpen: {
        char text[280];
        // A long path is cut to fit: at most 279 characters and the terminator.
        std::snprintf(text, sizeof text, "VYOfirmwareUpdate(): Could not open file %s", fileName);
        firmwareError(i, read.openError, text);
        return VYO_StatusInvalidParameter;
    }
    case FileRead::outOfMemory: firmwareError(i, 0, "VYOfirmwareUpdate(): Out of memory"); return VYO_StatusOutOfMemory;
    case FileRead::readFailed:
    case FileRead::tooLarge:
        firmwareError(i, 0, "VYOfirmwareUpdate(): Error reading firmware file");
        return VYO_StatusRuntimeError;
    }
    // A file that reads without error can still hold nothing; stopping here keeps a request of
    // length 0 from being made.
    if (image.empty()) {
        firmwareError(i, 0, "VYOfirmwareUpdate(): empty firmware file, nothing sent");
        return VYO_StatusInvalidParameter;
    }
    // The request only points into image, which therefore has to outlive the call below. Narrowing
    // the size relies on the limit given to readFileBytes.
    const VYO_FlashUpdateConfig request{VYO_FlashTargetFirmware, 0, 0, image.data(), static_cast<uint32_t>(image.size())};
    // Enters the handle a second time, inside the entry VYOfirmwareUpdate already holds.
    const VYO_Status st = VYOflashUpdate(handle, &request, progress);
    if (st != VYO_StatusOk) firmwareError(i, st, "VYOfirmwareUpdate(): error while doing firmware update");
    return st;
}

} // namespace

extern "C" {

VYO_API VYO_Status VYO_CALL VYOflashUpdate(VYO_Handle handle, const VYO_FlashUpdateConfig* request,
                                           VYO_ProgressCallback progress) {
    return guardedCall([&]() -> VYO_Status {
        if (handle == nullptr || request == nullptr) {
            // An application that follows only the callback learns of the refusal too.
            if (progress != nullptr) progress(VYO_StatusInvalidParameter, 0);
            return VYO_StatusInvalidParameter;
        }
        NetEntry entry = enterHandle(handle, "VYOflashUpdate");
        if (!entry.entered()) {
            if (progress != nullptr) progress(entry.status(), 0);
            return entry.status();
        }
        // The entry stays in scope until flashUpdate returns, so the handle is held for the whole
        // transfer.
        return flashUpdate(entry.instance(), *request, progress);
    });
}

VYO_API VYO_Status VYO_CALL VYOfirmwareUpdate(VYO_Handle handle, const char* fileName, VYO_ProgressCallback progress) {
    return guardedCall([&]() -> VYO_Status {
        // Null arguments return without calling progress, unlike the refused entry further down.
        if (handle == nullptr) return VYO_StatusInvalidParameter;
        if (fileName == nullptr) return VYO_StatusInvalidParameter;
        // Held from the file's reading to the last report, so a VYOclose
        // meanwhile waits instead of freeing the handle under this call.
        NetEntry entry = enterHandle(handle, noTrace);
        if (!entry.entered()) {
            if (progress != nullptr) progress(entry.status(), 0);
            return entry.status();
        }
        return firmwareUpdate(entry.instance(), handle, fileName, progress);
    });
}

} // extern "C"
