// Exported functions: flash and firmware update of an Ethernet camera.
#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>

#include "api_boundary.h"
#include "flash_update.h"
#include "net_instance.h"
#include "net_report.h"

using namespace vyo;
using namespace vyo::net;

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

void firmwareError(NetInstance& i, int32_t status, const char* text) {
    report(i, 2, VYO_EventIdGenericError, status, text);
}

VYO_Status firmwareUpdate(NetInstance& i, VYO_Handle handle, const char* fileName, VYO_ProgressCallback progress) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(fileName, "rb"));
    if (!file) {
        char text[280];
        std::snprintf(text, sizeof text, "VYOfirmwareUpdate(): Could not open file %s", fileName);
        firmwareError(i, errno, text);
        return VYO_StatusInvalidParameter;
    }
    long length = -1;
    if (std::fseek(file.get(), 0, SEEK_END) == 0) length = std::ftell(file.get());
    std::rewind(file.get());
    if (length < 0 || static_cast<unsigned long>(length) > 0xFFFFFFFFul) {
        firmwareError(i, 0, "VYOfirmwareUpdate(): Error reading firmware file");
        return VYO_StatusRuntimeError;
    }
    std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[length == 0 ? 1 : length]);
    if (!bytes) {
        firmwareError(i, 0, "VYOfirmwareUpdate(): Out of memory");
        return VYO_StatusOutOfMemory;
    }
    const std::size_t read = std::fread(bytes.get(), 1, static_cast<std::size_t>(length), file.get());
    file.reset();
    if (read != static_cast<std::size_t>(length)) {
        firmwareError(i, static_cast<int32_t>(read), "VYOfirmwareUpdate(): Error reading firmware file");
        return VYO_StatusRuntimeError;
    }
    const VYO_FlashUpdateConfig request{VYO_FlashTargetFirmware, 0, 0, bytes.get(), static_cast<uint32_t>(length)};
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
            if (progress != nullptr) progress(VYO_StatusInvalidParameter, 0);
            return VYO_StatusInvalidParameter;
        }
        HandleEntry entry(handle, "VYOflashUpdate");
        if (!entry.entered()) {
            if (progress != nullptr) progress(entry.status(), 0);
            return entry.status();
        }
        return flashUpdate(entry.instance(), *request, progress);
    });
}

VYO_API VYO_Status VYO_CALL VYOfirmwareUpdate(VYO_Handle handle, const char* fileName, VYO_ProgressCallback progress) {
    return guardedCall([&]() -> VYO_Status {
        if (handle == nullptr) return VYO_StatusInvalidParameter;
        if (fileName == nullptr) return VYO_StatusInvalidParameter;
        // Held from the file's reading to the last report, so a VYOclose
        // meanwhile waits instead of freeing the handle under this call.
        HandleEntry entry(handle, noTrace);
        if (!entry.entered()) {
            if (progress != nullptr) progress(entry.status(), 0);
            return entry.status();
        }
        return firmwareUpdate(entry.instance(), handle, fileName, progress);
    });
}

} // extern "C"
