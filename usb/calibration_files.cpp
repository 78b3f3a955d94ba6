#include "calibration_files.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include "calibration.h"
#include "command_protocol.h"
#include "device_table.h"
#include "info_event.h"
#include "usb_results.h"

namespace vyo::usb {

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Size of an open file, or -1.
long fileSize(std::FILE* f) {
    if (std::fseek(f, 0, SEEK_END) != 0) return -1;
    const long size = std::ftell(f);
    if (size < 0 || std::fseek(f, 0, SEEK_SET) != 0) return -1;
    return size;
}

void report(const UsbInstance& instance, uint8_t level, VYO_EventId event, const char* text, int32_t code = 0) {
    reportInfoEvent(instance.sink, level, event, code, text);
}

} // namespace

VYO_Status loadCalibrationFile(UsbInstance& instance, const char* path) {
    report(instance, 8, VYO_EventIdInformation, path);
    instance.customCalibX.reset(new (std::nothrow) float[pixelCount]);
    instance.customCalibY.reset(new (std::nothrow) float[pixelCount]);
    instance.customCalibZ.reset(new (std::nothrow) float[pixelCount]);
    instance.customCalibLoaded = true;
    auto fail = [&](VYO_Status status) {
        instance.customCalibX.reset();
        instance.customCalibY.reset();
        instance.customCalibZ.reset();
        instance.customCalibLoaded = false;
        return status;
    };
    if (!instance.customCalibX || !instance.customCalibY || !instance.customCalibZ)
        return fail(VYO_StatusOutOfMemory);

    File file(std::fopen(path, "rb"));
    if (!file) {
        report(instance, 5, VYO_EventIdGenericError, "VYOopen: Could not open calibration file!");
        return fail(VYO_StatusInvalidParameter);
    }
    const long size = fileSize(file.get());
    if (size < 0) {
        report(instance, 5, VYO_EventIdGenericError, "VYOopen: Error reading calibration file", 0);
        return fail(VYO_StatusRuntimeError);
    }
    // Only the header and the pixel vectors are used. Reading no further keeps
    // a huge file, or a directory whose size reads as nearly 2^63, from being
    // allocated whole; a shorter file is refused by the parser.
    std::vector<uint8_t> bytes;
    try {
        bytes.resize(std::min(static_cast<std::size_t>(size), calibFileMinBytes));
    } catch (const std::bad_alloc&) {
        return fail(VYO_StatusOutOfMemory);
    }
    const std::size_t got = std::fread(bytes.data(), 1, bytes.size(), file.get());
    if (got != bytes.size()) {
        report(instance, 5, VYO_EventIdGenericError, "VYOopen: Error reading calibration file",
               static_cast<int32_t>(got));
        return fail(VYO_StatusRuntimeError);
    }
    // Wrong magic, version or size, too short for every pixel, or a divisor of 0.
    if (parseCalibrationFile(bytes, instance.customCalibX.get(), instance.customCalibY.get(),
                             instance.customCalibZ.get()) != VYO_StatusOk) {
        report(instance, 5, VYO_EventIdGenericError, "VYOopen: Invalid calibration file");
        return fail(VYO_StatusInvalidParameter);
    }
    if (int r = set3DCalibArrays(instance.slotIndex, instance.customCalibX.get(), instance.customCalibY.get(),
                                 instance.customCalibZ.get());
        r != usbOk) {
        report(instance, 5, VYO_EventIdGenericError, "VYOopen: Error in set3DCalibArrays", r);
        return fail(VYO_StatusRuntimeError);
    }
    report(instance, 8, VYO_EventIdInformation, "VYOopen: custom lens calibration file applied");
    return VYO_StatusOk;
}

int restoreZFactors(UsbInstance& instance, const char* path) {
    File file(std::fopen(path, "r"));
    if (!file) {
        const int error = errno;
        const std::string text = std::string("restoreZFactors(): Could not open file ") + path;
        report(instance, 2, VYO_EventIdGenericError, text.c_str(), error);
        return zFactorsWrongCount;
    }
    std::unique_ptr<float[]> factors(new (std::nothrow) float[pixelCount]);
    if (!factors) return zFactorsOutOfMemory;
    std::string text;
    try {
        char piece[4096];
        std::size_t n;
        while ((n = std::fread(piece, 1, sizeof piece, file.get())) > 0) text.append(piece, n);
    } catch (const std::bad_alloc&) {
        return zFactorsOutOfMemory;
    }
    const int result = parseZFactors(text, factors.get());
    if (result == zFactorsOk) instance.zFactors = std::move(factors);
    return result;
}

int readUploadFile(const char* path, std::vector<uint8_t>& buffer) {
    File file(std::fopen(path, "rb"));
    if (!file) return -4;
    const long size = fileSize(file.get());
    if (size < 0) return -11;
    // Each table byte travels as four behind a header whose length field is
    // 32 bits. A larger size is no table (a directory reports one near 2^63,
    // beyond even what a vector can be asked for), so nothing is allocated.
    constexpr long maxTableBytes = (INT_MAX - 12) / 4 / 4 * 4;
    if (size > maxTableBytes) return usbOutOfMemory;
    try {
        buffer.assign((static_cast<std::size_t>(size) + 3) / 4 * 4, 0);
    } catch (const std::bad_alloc&) {
        return usbOutOfMemory;
    }
    if (std::fread(buffer.data(), 1, static_cast<std::size_t>(size), file.get()) != static_cast<std::size_t>(size))
        return -11;
    return usbOk;
}

int transferCalibrationFile(uint32_t slotIndex, const char* path, bool upload, bool commit) {
    if (!slotOpen(slotIndex)) return usbBadSlot;
    if (!upload) return commit ? commitFlash(slotIndex, wigglingFlashCommand) : usbOk;
    std::vector<uint8_t> table;
    if (int r = readUploadFile(path, table); r != usbOk) return r;
    std::vector<uint8_t> payload;
    try {
        payload = wigglingPayload(table);
    } catch (const std::bad_alloc&) {
        return usbOutOfMemory;
    }
    // Upload and commit under one hold of the slot's command mutex.
    return transferFile(slotIndex, wigglingTransferType, payload, commit);
}

} // namespace vyo::usb
