// The viewer's page, built into the tool from tools/vyo/viewer/, so the
// viewer needs no files beside the tool and nothing from the internet.
#pragma once

#include <string_view>

namespace vyo::tool {

struct ViewerAsset {
    const char* path; // "/", "/viewer.js"
    const char* contentType;
    std::string_view body;
};

// The assets, ending with one whose path is null.
extern const ViewerAsset viewerAssets[];

} // namespace vyo::tool
