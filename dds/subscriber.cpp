/*
 * Reads the topics of one namespace through DDS and hands each valid sample to a callback as a
 * copy. The constructor makes one reader per topic, each with a read condition attached to one
 * shared waitset. take waits on that waitset, then drains the readers in allTopics order, passing
 * samples through copyOut. release deletes the waitset and readers, both on destruction and when
 * construction fails.
 */
#include "subscriber.h"

#include <dds/dds.h>

#include <stdexcept>

#include "dds_entities.h"
#include "ros_names.h"

namespace vyo::dds {

namespace {

void header(const std_msgs_msg_dds__Header_& h, ReceivedSample& s) {
    s.stamp = {h.stamp.sec, h.stamp.nanosec};
    s.frameId = h.frame_id != nullptr ? h.frame_id : "";
}

template <typename Sequence>
std::vector<uint8_t> bytes(const Sequence& seq) {
    return std::vector<uint8_t>(seq._buffer, seq._buffer + seq._length);
}

// The cast relies on t being the topic whose reader delivered the sample, since a void pointer
// carries no type. Strings and sequences are copied because the sample's memory goes back to DDS
// after the callback.
ReceivedSample copyOut(Topic t, const void* sample, bool whole) {
    ReceivedSample s;
    s.topic = t;
    if (t == Topic::points) {
        const auto* c = static_cast<const sensor_msgs_msg_dds__PointCloud2_*>(sample);
        header(c->header, s);
        s.width = c->width;
        s.height = c->height;
        s.bigEndian = c->is_bigendian;
        s.step = c->point_step;
        s.rowStep = c->row_step;
        if (whole) {
            for (uint32_t i = 0; i < c->fields._length; ++i) {
                const sensor_msgs_msg_dds__PointField_& f = c->fields._buffer[i];
                s.fields.push_back({f.name != nullptr ? f.name : "", f.offset, f.datatype, f.count});
            }
            s.data = bytes(c->data);
        }
    } else if (t == Topic::cameraInfo) {
        const auto* i = static_cast<const sensor_msgs_msg_dds__CameraInfo_*>(sample);
        header(i->header, s);
        s.width = i->width;
        s.height = i->height;
        std::copy(i->k, i->k + 9, s.k.begin());
    } else {
        const auto* img = static_cast<const sensor_msgs_msg_dds__Image_*>(sample);
        header(img->header, s);
        s.width = img->width;
        s.height = img->height;
        s.bigEndian = img->is_bigendian != 0;
        s.encoding = img->encoding != nullptr ? img->encoding : "";
        s.step = img->step;
        if (whole) s.data = bytes(img->data);
    }
    return s;
}

} // namespace

NamespaceSubscriber::NamespaceSubscriber(Domain& domain, const std::string& rosNamespace, Qos qos)
    : namespace_(plainNamespace(rosNamespace)) {
    dds_qos_t* q = makeQos(qos, Side::reader);
    waitset_ = dds_create_waitset(domain.participant());
    std::string error;
    if (waitset_ < 0) error = std::string("cannot make a waitset: ") + dds_strretcode(-waitset_);
    for (Topic t : allTopics) {
        if (!error.empty()) break;
        const std::string name = ddsTopicName(namespace_, topicName(t));
        const dds_entity_t topic = dds_create_topic(domain.participant(), descriptorOf(t), name.c_str(), nullptr, nullptr);
        // A failed topic passes its negative code on as the reader, so the one check below reports
        // either failure.
        const dds_entity_t reader = topic < 0 ? topic : dds_create_reader(domain.participant(), topic, q, nullptr);
        if (reader < 0) {
            error = "cannot read " + name + ": " + dds_strretcode(-reader);
            break;
        }
        // Stored before the condition is made, so release also deletes this reader if attaching
        // fails.
        readers_[static_cast<std::size_t>(t)] = reader;
        const dds_entity_t cond = dds_create_readcondition(reader, DDS_ANY_STATE);
        if (cond < 0 || dds_waitset_attach(waitset_, cond, reader) != DDS_RETCODE_OK) error = "cannot wait on " + name;
    }
    dds_delete_qos(q);
    if (!error.empty()) {
        // The destructor does not run when a constructor throws, so the entities made so far are
        // deleted here.
        release();
        throw std::runtime_error(error);
    }
}

NamespaceSubscriber::~NamespaceSubscriber() { release(); }

void NamespaceSubscriber::release() {
    if (waitset_ > 0) dds_delete(waitset_);
    waitset_ = 0;
    for (int32_t& r : readers_) {
        if (r > 0) dds_delete(r); // its read condition goes with it
        r = 0;
    }
}

int NamespaceSubscriber::take(std::chrono::milliseconds wait, const std::function<void(const ReceivedSample&)>& use,
                              Copy copy) {
    // The result is not needed: after a timeout the loops below find nothing to take and 0 is
    // returned.
    dds_waitset_wait(waitset_, nullptr, 0, DDS_MSECS(wait.count()));
    int taken = 0;
    for (Topic t : allTopics) {
        const dds_entity_t r = readers_[static_cast<std::size_t>(t)];
        for (;;) {
            // A null pointer asks DDS to lend its own sample memory, so each successful take must
            // be paired with dds_return_loan.
            void* samples[1] = {nullptr};
            dds_sample_info_t info[1];
            const dds_return_t n = dds_take(r, samples, info, 1, 1);
            if (n <= 0) break;
            // Samples without valid data only report a state change, such as a writer going away;
            // they are neither passed on nor counted.
            if (info[0].valid_data) {
                try {
                    use(copyOut(t, samples[0], copy == Copy::whole));
                } catch (...) {
                    // Copying or the callback may throw; the loan goes back first, and samples not
                    // yet taken stay in the readers.
                    dds_return_loan(r, samples, n);
                    throw;
                }
                ++taken;
            }
            dds_return_loan(r, samples, n);
        }
    }
    return taken;
}

uint32_t NamespaceSubscriber::matched(Topic topic) const {
    dds_subscription_matched_status_t st{};
    // A failed query also gives 0, so callers cannot tell it from having no writers.
    if (dds_get_subscription_matched_status(readers_[static_cast<std::size_t>(topic)], &st) != DDS_RETCODE_OK) return 0;
    return st.current_count;
}

std::string NamespaceSubscriber::rosTopic(Topic topic) const { return "/" + namespace_ + "/" + topicName(topic); }

} // namespace vyo::dds
