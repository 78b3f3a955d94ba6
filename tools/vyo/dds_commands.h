// vyo publish and vyo subscribe: frames as ROS 2 topics over DDS (built where
// the DDS library is, Linux).
#pragma once

#include <string>

#include "commands.h"

namespace vyo::tool {

struct DdsOptions {
    std::string rosNamespace = "vyo";
    int domain = -1;    // -1: ROS_DOMAIN_ID, else 0
    double seconds = 0; // 0: until Ctrl-C
};

// --domain, else ROS_DOMAIN_ID, else 0; throws ArgumentError for a bad ROS_DOMAIN_ID.
int ddsDomainOf(const DdsOptions& options);

// The status line of both commands: rewritten in place on a terminal, five
// times a second; one line a second otherwise.
class DdsStatusLine {
public:
    DdsStatusLine();
    double period() const { return tty_ ? 0.2 : 1.0; }
    void show(const std::string& line) const;
    void end() const; // the terminal's line is finished
private:
    bool tty_;
};

struct PublishOptions {
    DdsOptions dds;
    std::string frameId = "vyo_optical_frame";
    bool reliable = false;
    std::string topics = "depth,distance,amplitude,points,camera_info";
    std::string play; // a recording published in place of a camera
    double fps = 25;  // its frames per second
};

void runPublish(const ConnectionOptions& connection, const PublishOptions& options);

struct SubscribeOptions {
    DdsOptions dds;
    bool reliable = false;
    OutputOptions output; // --npy, --png16 and --pcd of the last frame
};

void runSubscribe(const ConnectionOptions& connection, const SubscribeOptions& options);

} // namespace vyo::tool
