// What the publisher and the subscriber both need of DDS itself: the type
// each topic carries and the QoS of its writers and readers. Internal to
// dds/ (it includes the C API and the generated types).
#pragma once

#include <dds/dds.h>

#include "publisher.h"
#include "ros2_messages.h"

namespace vyo::dds {

inline const dds_topic_descriptor_t* descriptorOf(Topic t) {
    switch (t) {
    case Topic::points: return &sensor_msgs_msg_dds__PointCloud2__desc;
    case Topic::cameraInfo: return &sensor_msgs_msg_dds__CameraInfo__desc;
    default: return &sensor_msgs_msg_dds__Image__desc;
    }
}

enum class Side { writer, reader };

// Best effort: ROS 2's sensor-data profile for both sides. Reliable: a reader
// keeps its last 10 (ROS 2's default profile); a writer keeps every sample
// not yet acknowledged up to reliableWriterBound, then a write waits at most
// reliableWriterWait for room and is refused (the caller counts it), so a
// stalled reader never holds up the writer for longer.
inline dds_qos_t* makeQos(Qos qos, Side side) {
    dds_qos_t* q = dds_create_qos();
    if (!qos.reliable) {
        dds_qset_reliability(q, DDS_RELIABILITY_BEST_EFFORT, 0);
        dds_qset_history(q, DDS_HISTORY_KEEP_LAST, 5);
    } else if (side == Side::reader) {
        dds_qset_reliability(q, DDS_RELIABILITY_RELIABLE, DDS_MSECS(100));
        dds_qset_history(q, DDS_HISTORY_KEEP_LAST, 10);
    } else {
        dds_qset_reliability(q, DDS_RELIABILITY_RELIABLE, DDS_MSECS(reliableWriterWaitMs));
        dds_qset_history(q, DDS_HISTORY_KEEP_ALL, 0);
        dds_qset_resource_limits(q, reliableWriterBound, DDS_LENGTH_UNLIMITED, reliableWriterBound);
    }
    dds_qset_durability(q, DDS_DURABILITY_VOLATILE);
    return q;
}

} // namespace vyo::dds
