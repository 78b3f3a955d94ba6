// The other side: readers on the five topics of one namespace, for vyo
// subscribe. Samples are copied out of DDS as they are taken: whole, or only
// their headers and sizes when nothing reads the pixels.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "publisher.h"
#include "received_sample.h"

namespace vyo::dds {

class NamespaceSubscriber {
public:
    // A best-effort reader matches both kinds of writer; a reliable one only
    // reliable writers.
    NamespaceSubscriber(Domain& domain, const std::string& rosNamespace, Qos qos);
    ~NamespaceSubscriber();
    NamespaceSubscriber(const NamespaceSubscriber&) = delete;
    NamespaceSubscriber& operator=(const NamespaceSubscriber&) = delete;

    // Waits up to `wait` for samples, then hands each one taken to `use`;
    // returns how many. Without `withData` the samples' data and field
    // lists stay empty (no copy of the pixels).
    enum class Copy { whole, headerOnly };
    int take(std::chrono::milliseconds wait, const std::function<void(const ReceivedSample&)>& use,
             Copy copy = Copy::whole);
    uint32_t matched(Topic topic) const; // writers matched now
    std::string rosTopic(Topic topic) const;

private:
    void release();
    std::string namespace_;
    std::array<int32_t, topicCount> readers_{};
    int32_t waitset_ = 0;
};

} // namespace vyo::dds
