// Lets an unmodified program run on simulated cameras: when the simulator is
// loaded with USBCAM_SIM_CAMERAS set, it attaches them before main() runs.
// The value is a count ("3": serials 1 to 3) or a comma-separated list of
// serial numbers ("4711,4712"). Unset, the bus starts empty, as tests expect.
// These cameras are paced to their frame rate, as the program would see a
// real one, and film the room scene the tool and the Python binding show.
#include <cstdlib>
#include <cstring>
#include <string>

#include "usbcam_sim.h"

namespace {

void attachPaced(uint32_t serial) {
    const int camera = usbcam_sim_attach(serial);
    usbcam_sim_set_frame_pacing(camera, 1);
    usbcam_sim_set_scene(camera, usbcam_room_scene, nullptr);
}

void attachFromEnvironment(const char* value) {
    std::string text(value);
    if (text.find(',') == std::string::npos) {
        char* end = nullptr;
        unsigned long count = std::strtoul(text.c_str(), &end, 10);
        if (end == text.c_str() || *end != '\0') return;
        for (unsigned long i = 1; i <= count && i <= USBCAM_MAX_CAMERAS; ++i) attachPaced(static_cast<uint32_t>(i));
        return;
    }
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        char* end = nullptr;
        unsigned long serial = std::strtoul(item.c_str(), &end, 0);
        if (end != item.c_str() && *end == '\0' && serial <= 0xFFFFF) attachPaced(static_cast<uint32_t>(serial));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
}

[[gnu::constructor]] void attachCamerasAtLoad() {
    if (const char* value = std::getenv("USBCAM_SIM_CAMERAS"); value != nullptr && *value != '\0')
        attachFromEnvironment(value);
}

} // namespace
