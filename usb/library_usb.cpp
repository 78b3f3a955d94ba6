// What makes the shared common code the USB library.
#include "common/config_fields.h"
#include "common/library.h"
#include "usb_settings.h"

extern "C" {
const VYO_ConfigFieldDesc vyoConfigStructOrg[] = {VYO_SHARED_CONFIG_FIELDS};
const uint32_t vyoConfigStructOrgLen = sizeof(vyoConfigStructOrg) / sizeof(vyoConfigStructOrg[0]);
}

namespace vyo {

namespace {
constexpr uint16_t usbDeviceTypes[] = {VYO_USB_DEVICE_TYPES};
static_assert(sizeof(usbDeviceTypes) / sizeof(usbDeviceTypes[0]) == 5, "one device type per model code 1 to 5");
static_assert(sizeof(vyoConfigStructOrg) / sizeof(vyoConfigStructOrg[0]) == 32, "32 configuration fields");
} // namespace

const LibraryDescription& thisLibrary() {
    static const LibraryDescription description{
        VYO_LIBRARY_VERSION_MAJOR, VYO_LIBRARY_VERSION_MINOR, VYO_LIBRARY_VERSION_PATCH,
        256, usbDeviceTypes, DeviceTypeListing::distinctRows, false, vyoConfigStructOrg};
    return description;
}

} // namespace vyo
