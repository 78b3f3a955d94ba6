// What the test binary expects of the library it is linked with; the same
// sources run against both libraries.
#pragma once

#include <cstdint>

struct LibraryExpectations {
    uint32_t major, minor, nonFunc;
    uint32_t configFields;
    uint32_t configBytes;
    uint32_t distinctDeviceTypes;
    bool fixedDeviceList;
};

#if defined(VYO_TEST_NET)
inline constexpr LibraryExpectations expected{1, 4, 2, 33, 264, 8, true};
#else
inline constexpr LibraryExpectations expected{1, 3, 0, 32, 256, 2, false};
#endif
