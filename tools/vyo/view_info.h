// What /api/info tells the page: the library, the camera (or the recording,
// or the DDS source) and the settings it offers.
#pragma once

#include <string>

#include "session.h"
#include "view_playback.h"

namespace vyo::tool {

// A camera opened by this viewer.
std::string cameraInfoJson(Session& s, const std::string& url);
// A recording played (read-only).
std::string recordingInfoJson(const VyoApi& net, const std::string& description, const LoadedRecording& recording,
                              const std::string& url);
// Frames read from DDS (read-only).
std::string ddsInfoJson(const std::string& description, const std::string& url);

} // namespace vyo::tool
