// Frames onto DDS: one participant per domain, and per camera one writer for
// each topic asked for, in ROS 2's topic and type naming.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "frame_messages.h"

namespace vyo::dds {

enum class Topic { depth, distance, amplitude, points, cameraInfo };
inline constexpr std::size_t topicCount = 5;
inline constexpr std::array<Topic, topicCount> allTopics{Topic::depth, Topic::distance, Topic::amplitude, Topic::points,
                                                         Topic::cameraInfo};

// The name under the namespace ("depth/image_raw"), and the word --topics uses ("depth").
const char* topicName(Topic topic);
const char* topicWord(Topic topic);

using TopicSet = std::array<bool, topicCount>;
// "depth,points,camera_info"; throws std::invalid_argument naming a word
// that is none of the topics, or when the list names none.
TopicSet parseTopics(const std::string& list);

// ROS 2's sensor-data profile (best effort, keep last 5, volatile) or, with
// reliable, reliable and volatile: readers keep their last 10 as ROS 2's
// default profile does; a writer keeps every sample its readers have not
// acknowledged, up to reliableWriterBound a topic (a history of the last 10
// would drop unacknowledged samples whenever a reader is a little behind).
// The bound is in samples, the same for every topic, so that a camera's
// writers hold about as many frames in flight each: with 32, the image
// writers held 26 and 32 VGA frames while the cloud's writer was held to 6
// by the writer watermark of the fast-link configuration, and the link's
// queue was mostly images. 6 frames are 200 ms at 30 frames/s.
struct Qos {
    bool reliable = false;
};
inline constexpr int reliableWriterBound = 6;
// How long a reliable write waits for room before it is refused.
inline constexpr int reliableWriterWaitMs = 100;

// What publish did with one frame's samples.
struct Published {
    int written = 0;
    // Samples a reliable writer refused: its bound was still full after the
    // wait, so its readers do not get this frame on that topic.
    int refused = 0;
};

// The messages a frame needs for these topics.
Outputs outputsFor(const TopicSet& topics);

// The process's DDS participant on one domain. Every program that starts one
// here publishes or subscribes frames, so it also keeps the C library's freed
// frame-sized blocks for the next frame (glibc; see publisher.cpp).
class Domain {
public:
    // Throws std::runtime_error when DDS cannot start on that domain.
    explicit Domain(int domainId);
    ~Domain();
    Domain(const Domain&) = delete;
    Domain& operator=(const Domain&) = delete;
    int32_t participant() const { return participant_; }
    int id() const { return id_; }

private:
    int32_t participant_ = 0;
    int id_ = 0;
};

class CameraPublisher {
public:
    CameraPublisher(Domain& domain, const std::string& rosNamespace, const TopicSet& topics, Qos qos,
                    std::string frameId);
    ~CameraPublisher();
    CameraPublisher(const CameraPublisher&) = delete;
    CameraPublisher& operator=(const CameraPublisher&) = delete;

    // One sample on every topic asked for that the frame carries (camera
    // info always). Throws std::runtime_error when DDS fails a write for any
    // other reason than a full reliable writer.
    Published publish(const FrameMessages& messages);
    bool has(Topic topic) const { return writers_[static_cast<std::size_t>(topic)] != 0; }
    // What frameMessages must build for the topics published.
    Outputs outputs() const;
    // Readers matched now; 0 for a topic not published.
    uint32_t matched(Topic topic) const;
    // "/vyo/depth/image_raw"
    std::string rosTopic(Topic topic) const;
    // "/vyo"
    std::string rosNamespace() const { return "/" + namespace_; }

private:
    std::string namespace_, frameId_;
    std::array<int32_t, topicCount> writers_{};
};

} // namespace vyo::dds
