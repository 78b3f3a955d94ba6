/*
 * Builds the JSON text that describes a source to the page, one function for each kind of source.
 * Inner objects are finished with str() and nested through addRaw, which puts them in unquoted.
 * Only the camera function queries a device; the recording and DDS functions write fixed settings,
 * with an empty mode list and a readOnly member that the camera's text does not carry.
 */
#include "view_info.h"

#include <cstdio>

#include "view_json.h"

namespace vyo::tool {

namespace {

// The comma goes in front of each number but the first, so modes 1 and 2 give [1,2] and an empty
// list gives [].
std::string frameModesJson(LibraryKind kind) {
    std::string out;
    for (VYO_FrameMode m : frameModes(kind)) out += (out.empty() ? "" : ",") + std::to_string(m);
    return "[" + out + "]";
}

} // namespace

// A query that fails only leaves its members out: the library then has just its name, the camera
// just its kind and description.
std::string cameraInfoJson(Session& s, const std::string& url) {
    VyoApi& api = s.api();
    uint32_t major = 0, minor = 0, nonFunc = 0;
    char built[64] = {};
    JsonObject lib;
    lib.add("name", api.name());
    if (api.VYOgetVersion(&major, &minor, &nonFunc, built, sizeof built, nullptr, nullptr) == VYO_StatusOk) {
        lib.add("version", std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(nonFunc))
            .add("built", built);
    }
    JsonObject cam;
    cam.add("kind", api.kind() == LibraryKind::net ? "ethernet" : "usb").add("description", s.description());
    VYO_DeviceInfo* info = nullptr;
    if (api.VYOgetDeviceInfo(s.handle(), &info) == VYO_StatusOk && info != nullptr) {
        // Eight bytes hold 0x, four hex digits and the terminator; a value of 42 becomes 0x002A.
        char type[8];
        std::snprintf(type, sizeof type, "0x%04X", info->deviceType);
        cam.add("deviceType", type)
            .add("productOrderNumber", info->productOrderNumber ? info->productOrderNumber : "")
            .add("serialNumber", info->serialNumber)
            .add("firmware", std::to_string(info->firmwareVersionMajor) + "." +
                                 std::to_string(info->firmwareVersionMinor) + "." +
                                 std::to_string(info->firmwareVersionNonFunc));
        // Freed only here, once cam has its own copy of the texts that info points to.
        api.VYOfreeDeviceInfo(info);
    }
    const bool net = api.kind() == LibraryKind::net;
    return JsonObject()
        .addRaw("library", lib.str())
        .addRaw("camera", cam.str())
        .addRaw("frameModes", frameModesJson(api.kind()))
        .add("hasFilter", !net)
        .add("url", url)
        .str();
}

std::string recordingInfoJson(const VyoApi& net, const std::string& description, const LoadedRecording& recording,
                              const std::string& url) {
    const PlaybackPacing& pacing = recording.pacing;
    // A single step timed by stamps is enough for the playback to be reported as paced by time
    // stamps.
    const JsonObject playback = JsonObject()
                                    .add("frames", static_cast<uint64_t>(recording.frames.size()))
                                    .add("skipped", static_cast<uint64_t>(recording.skipped))
                                    .add("pacedBy", pacing.stampedSteps != 0 ? "time stamps" : "fixed rate")
                                    .add("framesPerSecond", framesPerSecond(pacing));
    return JsonObject()
        .addRaw("library", JsonObject().add("name", net.name()).str())
        .addRaw("camera", JsonObject().add("kind", "recording").add("description", description).str())
        .addRaw("frameModes", "[]")
        .add("hasFilter", false)
        .add("readOnly", true)
        .addRaw("playback", playback.str())
        .add("url", url)
        .str();
}

std::string ddsInfoJson(const std::string& description, const std::string& url) {
    return JsonObject()
        .addRaw("library", JsonObject().add("name", "DDS").str())
        .addRaw("camera", JsonObject().add("kind", "dds").add("description", description).str())
        .addRaw("frameModes", "[]")
        .add("hasFilter", false)
        .add("readOnly", true)
        .add("url", url)
        .str();
}

} // namespace vyo::tool
