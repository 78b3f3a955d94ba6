// vyo view: the camera live in a web browser. Serves a page (depth and
// amplitude pictures, point cloud, statistics, settings, save and record)
// until Ctrl-C. With --play, a recording instead, with pause, step and a
// frame slider.
#pragma once

#include <string>

#include "session.h"

namespace vyo::tool {

struct ViewOptions {
    std::string bind = "127.0.0.1";
    int port = 8080;       // 0: any free port
    std::string out = "."; // where the page's saves and recordings go
    std::string dds;       // a ROS namespace: the camera published there, read-only
    int domain = -1;       // its DDS domain; -1: ROS_DOMAIN_ID, else 0
    std::string play;      // a recording shown instead of a camera, read-only
};

void runView(const ConnectionOptions& connection, const ViewOptions& options);

} // namespace vyo::tool
