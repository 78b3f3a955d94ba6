/*
 * Reports the library's version, build time and supported device types, each part only if its
 * pointers are given. The parts run in that order, so a failure in a later one leaves the earlier
 * outputs written. Version numbers and device codes come from thisLibrary(), which also selects
 * how the codes are listed.
 */
#include <cstdio>
#include <cstring>

#include "library.h"

using vyo::thisLibrary;

namespace {

VYO_Status listDeviceTypes(uint16_t* codes, uint32_t* capacity) {
    const auto& lib = thisLibrary();
    // The fixed list is copied whole, duplicates included, or not at all. The other way keeps the
    // first of each code: 5, 5, 7 fits a capacity of 2 as 5, 7, where the fixed list needs 3.
    if (lib.deviceTypeListing == vyo::DeviceTypeListing::fixedList) {
        if (*capacity < lib.deviceTypes.size()) return VYO_StatusOutOfMemory;
        uint32_t n = 0;
        for (uint16_t code : lib.deviceTypes) codes[n++] = code;
        *capacity = n;
        return VYO_StatusOk;
    }
    uint32_t written = 0;
    for (uint16_t code : lib.deviceTypes) {
        bool seen = false;
        for (uint32_t i = 0; i < written; ++i) seen = seen || codes[i] == code;
        if (seen) continue;
        if (written >= *capacity) return VYO_StatusOutOfMemory; // codes so far stay, count untouched
        codes[written++] = code;
    }
    *capacity = written;
    return VYO_StatusOk;
}

} // namespace

extern "C" VYO_API VYO_Status VYO_CALL VYOgetVersion(uint32_t* versionMajor, uint32_t* versionMinor,
                                                     uint32_t* versionNonFunc, char* buildDateTime,
                                                     uint32_t buildDateTimeLen, uint16_t* supportedDeviceTypes,
                                                     uint32_t* supportedDeviceTypesLen) {
    const auto& lib = thisLibrary();
    if (versionMajor != nullptr && versionMinor != nullptr && versionNonFunc != nullptr) {
        *versionMajor = lib.versionMajor;
        *versionMinor = lib.versionMinor;
        *versionNonFunc = lib.versionNonFunc;
    }
    if (buildDateTime != nullptr && buildDateTimeLen != 0) {
        char work[200];
        // The macros expand when this file is compiled. The text is 11 + 3 + 8 = 22 characters, so
        // buildDateTimeLen must be at least 23.
        std::snprintf(work, sizeof work, "%s - %s", __DATE__, __TIME__);
        std::size_t needed = std::strlen(work) + 1;
        if (needed > buildDateTimeLen) {
            if (lib.printsBuildTextTooSmall) std::printf("VYOgetVersion: buildDateTimeLen too small\n");
            return VYO_StatusOutOfMemory;
        }
        std::memcpy(buildDateTime, work, needed);
    }
    if (supportedDeviceTypes != nullptr && supportedDeviceTypesLen != nullptr)
        return listDeviceTypes(supportedDeviceTypes, supportedDeviceTypesLen);
    return VYO_StatusOk;
}
