#include "publisher.h"

#include <dds/dds.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <stdexcept>

#include "dds_entities.h"
#include "ros_names.h"

namespace vyo::dds {

namespace {

constexpr const char* names[] = {"depth/image_raw", "distance/image_raw", "amplitude/image_raw", "points",
                                 "camera_info"};
constexpr const char* words[] = {"depth", "distance", "amplitude", "points", "camera_info"};

std::string failure(const std::string& what, dds_return_t rc) {
    return what + ": " + dds_strretcode(rc < 0 ? -rc : rc);
}

// Freed blocks of up to 32 MiB stay with the process for the next frame.
// Otherwise the C library hands every block over 128 kB back to the system
// when it is freed, and each frame's buffers cost their page faults and
// zeroing anew: publishing, two thirds of a VGA frame's conversion (about
// 12 MB of buffers); subscribing, DDS's receive thread builds every sample
// in a block of its own size, freed when it is taken, and while that thread
// faulted its pages in its socket overflowed: a reliable VGA stream lost
// thousands of datagrams in 10 s to repairs, and its writers waited for
// them (a sixth of the frames arrived). Process-wide; the memory kept is
// about one frame's buffers a thread that handles frames.
void keepFrameBuffersForReuse() {
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, 32 << 20); // the largest it takes
    mallopt(M_TRIM_THRESHOLD, 128 << 20);
#endif
}

std_msgs_msg_dds__Header_ header(const Stamp& s, const std::string& frameId) {
    std_msgs_msg_dds__Header_ h{};
    h.stamp.sec = s.sec;
    h.stamp.nanosec = s.nanosec;
    // The sample only lends its strings and buffers: dds_write serializes
    // them and frees nothing.
    h.frame_id = const_cast<char*>(frameId.c_str());
    return h;
}

sensor_msgs_msg_dds__Image_ imageSample(const ImageMessage& m, const Stamp& s, const std::string& frameId) {
    sensor_msgs_msg_dds__Image_ img{};
    img.header = header(s, frameId);
    img.height = m.height;
    img.width = m.width;
    img.encoding = const_cast<char*>(m.encoding.c_str());
    img.is_bigendian = 0;
    img.step = m.step;
    img.data._buffer = const_cast<uint8_t*>(m.bytes());
    img.data._length = img.data._maximum = static_cast<uint32_t>(m.size);
    img.data._release = false;
    return img;
}

} // namespace

const char* topicName(Topic topic) { return names[static_cast<std::size_t>(topic)]; }
const char* topicWord(Topic topic) { return words[static_cast<std::size_t>(topic)]; }

TopicSet parseTopics(const std::string& list) {
    TopicSet set{};
    std::size_t start = 0;
    while (start <= list.size()) {
        const std::size_t end = std::min(list.find(',', start), list.size());
        const std::string word = list.substr(start, end - start);
        bool known = false;
        for (Topic t : allTopics) {
            if (word == topicWord(t)) set[static_cast<std::size_t>(t)] = known = true;
        }
        if (!known) {
            throw std::invalid_argument("'" + word +
                                        "' is not a topic (depth, distance, amplitude, points, camera_info)");
        }
        start = end + 1;
    }
    return set;
}

Outputs outputsFor(const TopicSet& topics) {
    auto has = [&topics](Topic t) { return topics[static_cast<std::size_t>(t)]; };
    return Outputs{has(Topic::depth), has(Topic::distance), has(Topic::amplitude), has(Topic::points),
                   has(Topic::cameraInfo)};
}

Domain::Domain(int domainId) : id_(domainId) {
    if (domainId < 0 || domainId > maxDomainId) {
        throw std::invalid_argument("domain " + std::to_string(domainId) + " is outside 0 to 232");
    }
    keepFrameBuffersForReuse();
    participant_ = dds_create_participant(static_cast<dds_domainid_t>(domainId), nullptr, nullptr);
    if (participant_ < 0) {
        // Its usual cause: no network interface that is up (Cyclone says so on stderr just before).
        throw std::runtime_error(failure("cannot start DDS on domain " + std::to_string(domainId), participant_) +
                                 " (no usable network interface: one that is up, with multicast, is needed)");
    }
}

Domain::~Domain() { dds_delete(participant_); }

CameraPublisher::CameraPublisher(Domain& domain, const std::string& rosNamespace, const TopicSet& topics, Qos qos,
                                 std::string frameId)
    : namespace_(plainNamespace(rosNamespace)), frameId_(std::move(frameId)) {
    dds_qos_t* q = makeQos(qos, Side::writer);
    try {
        for (Topic t : allTopics) {
            if (!topics[static_cast<std::size_t>(t)]) continue;
            const std::string name = ddsTopicName(namespace_, topicName(t));
            const dds_entity_t topic =
                dds_create_topic(domain.participant(), descriptorOf(t), name.c_str(), q, nullptr);
            if (topic < 0) throw std::runtime_error(failure("cannot make the topic " + name, topic));
            const dds_entity_t writer = dds_create_writer(domain.participant(), topic, q, nullptr);
            if (writer < 0) throw std::runtime_error(failure("cannot make a writer on " + name, writer));
            writers_[static_cast<std::size_t>(t)] = writer;
        }
    } catch (...) {
        dds_delete_qos(q);
        for (int32_t w : writers_) {
            if (w != 0) dds_delete(w);
        }
        throw;
    }
    dds_delete_qos(q);
}

CameraPublisher::~CameraPublisher() {
    for (int32_t w : writers_) {
        if (w != 0) dds_delete(w);
    }
}

Published CameraPublisher::publish(const FrameMessages& m) {
    Published result;
    auto write = [&](Topic t, const void* sample) {
        const dds_entity_t w = writers_[static_cast<std::size_t>(t)];
        if (w == 0) return;
        const dds_return_t rc = dds_write(w, sample);
        if (rc != DDS_RETCODE_OK && rc != DDS_RETCODE_TIMEOUT) {
            throw std::runtime_error(failure(std::string("writing ") + rosTopic(t), rc));
        }
        // A reliable writer still full after its wait: the sample is not
        // sent, and the caller counts it.
        ++(rc == DDS_RETCODE_OK ? result.written : result.refused);
    };
    const std::pair<Topic, const std::optional<ImageMessage>*> images[] = {
        {Topic::depth, &m.depth}, {Topic::distance, &m.distance}, {Topic::amplitude, &m.amplitude}};
    for (const auto& [t, image] : images) {
        if (!image->has_value()) continue;
        const sensor_msgs_msg_dds__Image_ s = imageSample(**image, m.stamp, frameId_);
        write(t, &s);
    }
    if (m.points) {
        const CloudMessage& c = *m.points;
        sensor_msgs_msg_dds__PointField_ fields[4] = {
            {const_cast<char*>("x"), 0, 7, 1},
            {const_cast<char*>("y"), 4, 7, 1},
            {const_cast<char*>("z"), 8, 7, 1},
            {const_cast<char*>("intensity"), 12, 7, 1},
        };
        sensor_msgs_msg_dds__PointCloud2_ s{};
        s.header = header(m.stamp, frameId_);
        s.height = c.height;
        s.width = c.width;
        s.fields._buffer = fields;
        s.fields._length = s.fields._maximum = c.withIntensity ? 4 : 3;
        s.fields._release = false;
        s.is_bigendian = false;
        s.point_step = c.pointStep;
        s.row_step = c.pointStep * c.width;
        s.data._buffer = reinterpret_cast<uint8_t*>(const_cast<float*>(c.data.data()));
        s.data._length = s.data._maximum = static_cast<uint32_t>(c.data.size() * 4);
        s.data._release = false;
        s.is_dense = c.dense;
        write(Topic::points, &s);
    }
    {
        const CameraInfoMessage& i = m.cameraInfo;
        sensor_msgs_msg_dds__CameraInfo_ s{};
        s.header = header(m.stamp, frameId_);
        s.height = i.height;
        s.width = i.width;
        s.distortion_model = const_cast<char*>(i.distortionModel.c_str());
        s.d._buffer = const_cast<double*>(i.d.data());
        s.d._length = s.d._maximum = static_cast<uint32_t>(i.d.size());
        s.d._release = false;
        std::copy(i.k.begin(), i.k.end(), s.k);
        std::copy(i.r.begin(), i.r.end(), s.r);
        std::copy(i.p.begin(), i.p.end(), s.p);
        write(Topic::cameraInfo, &s);
    }
    return result;
}

Outputs CameraPublisher::outputs() const {
    TopicSet topics{};
    for (Topic t : allTopics) topics[static_cast<std::size_t>(t)] = has(t);
    return outputsFor(topics);
}

uint32_t CameraPublisher::matched(Topic topic) const {
    const dds_entity_t w = writers_[static_cast<std::size_t>(topic)];
    if (w == 0) return 0;
    dds_publication_matched_status_t st{};
    if (dds_get_publication_matched_status(w, &st) != DDS_RETCODE_OK) return 0;
    return st.current_count;
}

std::string CameraPublisher::rosTopic(Topic topic) const { return "/" + namespace_ + "/" + topicName(topic); }

} // namespace vyo::dds
