// What makes the shared common code the Ethernet library.
#include "common/config_fields.h"
#include "common/library.h"
#include "net_settings.h"

extern "C" {
const VYO_ConfigFieldDesc vyoConfigStructOrg[] = {VYO_SHARED_CONFIG_FIELDS, VYO_NET_ONLY_CONFIG_FIELDS};
const uint32_t vyoConfigStructOrgLen = sizeof(vyoConfigStructOrg) / sizeof(vyoConfigStructOrg[0]);
}

namespace vyo {

namespace {
constexpr uint16_t netDeviceTypes[] = {VYO_NET_DEVICE_TYPES};
// Stops the build when a macro list gains or loses a field and this count is not changed with it.
static_assert(sizeof(vyoConfigStructOrg) / sizeof(vyoConfigStructOrg[0]) == 33, "33 configuration fields");
} // namespace

const LibraryDescription& thisLibrary() {
    // Built once, on the first call, even when several threads arrive together; later calls return
    // the same object.
    static const LibraryDescription description{
        VYO_LIBRARY_VERSION_MAJOR, VYO_LIBRARY_VERSION_MINOR, VYO_LIBRARY_VERSION_PATCH,
        264, netDeviceTypes, DeviceTypeListing::fixedList, true, vyoConfigStructOrg};
    return description;
}

} // namespace vyo
