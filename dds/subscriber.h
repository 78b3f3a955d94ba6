// The other side: readers on the five topics of one namespace, for vyo
// subscribe. Samples are copied out of DDS as they are taken.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "publisher.h"

namespace vyo::dds {

struct ReceivedSample {
    Topic topic = Topic::cameraInfo;
    Stamp stamp;
    std::string frameId;
    uint32_t width = 0, height = 0;
    std::string encoding;           // images
    uint32_t step = 0;              // images: bytes per row; cloud: bytes per point
    std::vector<std::string> fields; // cloud: field names in order
    std::vector<uint32_t> offsets;   // cloud: their offsets
    std::vector<uint8_t> data;      // image or cloud bytes
    std::array<double, 9> k{};      // camera info
};

class NamespaceSubscriber {
public:
    // A best-effort reader matches both kinds of writer; a reliable one only
    // reliable writers.
    NamespaceSubscriber(Domain& domain, const std::string& rosNamespace, Qos qos);
    ~NamespaceSubscriber();
    NamespaceSubscriber(const NamespaceSubscriber&) = delete;
    NamespaceSubscriber& operator=(const NamespaceSubscriber&) = delete;

    // Waits up to `wait` for samples, then hands each one taken to `use`;
    // returns how many.
    int take(std::chrono::milliseconds wait, const std::function<void(const ReceivedSample&)>& use);
    uint32_t matched(Topic topic) const; // writers matched now
    std::string rosTopic(Topic topic) const;

private:
    void release();
    std::string namespace_;
    std::array<int32_t, topicCount> readers_{};
    int32_t waitset_ = 0;
};

} // namespace vyo::dds
