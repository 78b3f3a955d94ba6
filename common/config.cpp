#include <cstring>

#include "library.h"

using vyo::thisLibrary;

extern "C" {

VYO_API VYO_Status VYO_CALL VYOinitConfig(VYO_Config* config) {
    if (config == nullptr) return VYO_StatusInvalidParameter;
    // Only the library's own fields: an application built for the smaller
    // record may hand in exactly that many bytes.
    std::memset(static_cast<void*>(config), 0, thisLibrary().configBytes);
    return VYO_StatusOk;
}

VYO_API const VYO_ConfigFieldDesc* VYO_CALL VYOgetConfigStructOrg(uint32_t* fieldCount, uint8_t* fieldSlotSize) {
    const auto& fields = thisLibrary().configFields;
    if (fieldCount != nullptr) *fieldCount = static_cast<uint32_t>(fields.size());
    if (fieldSlotSize != nullptr) *fieldSlotSize = 8;
    return fields.data();
}

} // extern "C"
