// What differs between the two libraries that share this code. Each library
// defines thisLibrary() once; common code asks it instead of #ifdef-ing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "vyo/vyo.h"

namespace vyo {

enum class DeviceTypeListing {
    fixedList,    // all codes or none: capacity below the count is refused outright
    distinctRows, // walk the device table, skip repeats, stop when the array is full
};

struct LibraryDescription {
    uint32_t versionMajor;
    uint32_t versionMinor;
    uint32_t versionNonFunc;
    std::size_t configBytes;                 // bytes VYOinitConfig clears
    std::span<const uint16_t> deviceTypes;   // device table rows (or the fixed list), in order
    DeviceTypeListing deviceTypeListing;
    bool printsBuildTextTooSmall;            // a line on stdout when the build text does not fit
    std::span<const VYO_ConfigFieldDesc> configFields;
};

const LibraryDescription& thisLibrary();

} // namespace vyo
