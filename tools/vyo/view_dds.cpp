/*
 * Groups the samples arriving on a camera's topics by their stamp and hands each group to a
 * callback as one frame. One thread does it all: run() takes samples, file() puts each under its
 * stamp, emitReady() picks the stamps that are due, and emit() builds the frame. The groups and
 * the sequence belong to that thread and need no lock; the atomic stop flag is shared with the
 * destructor.
 */
#include "view_dds.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "dds/ros_names.h"
#include "dds/subscriber.h"

namespace vyo::tool {

namespace {

namespace dds = vyo::dds;

// Widened before the multiplication, since 3 seconds in nanoseconds already overflow a signed
// 32-bit value; 2 s and 5 ns give 2000000005.
int64_t nanosOf(const dds::Stamp& s) { return int64_t{s.sec} * 1000000000 + s.nanosec; }

// The samples of one stamp as they come in.
struct Partial {
    std::optional<dds::ReceivedSample> distance, amplitude, points, depth;
    bool info = false;
    // Local arrival time of the stamp's first sample, as file() creates the entry then. The 200 ms
    // limit therefore does not depend on the publisher's clock.
    std::chrono::steady_clock::time_point first = std::chrono::steady_clock::now();
};

// A channel of its own storage, as the library's frames hold them: no
// measurement is 0 (the messages' NaN).
struct OwnChannel {
    VYO_Channel channel{};
    std::vector<uint8_t> data;
};

OwnChannel floatChannel(VYO_ChannelId id, VYO_Unit unit, uint32_t w, uint32_t h, std::vector<float> values) {
    OwnChannel c;
    for (float& v : values) {
        if (!std::isfinite(v)) v = 0;
    }
    c.data.resize(values.size() * 4);
    std::memcpy(c.data.data(), values.data(), c.data.size());
    c.channel = {id, static_cast<uint16_t>(w), static_cast<uint16_t>(h), VYO_DataFormatFloat32, unit, 0, 0, nullptr};
    return c;
}

} // namespace

struct DdsFrameSource::Impl {
    dds::Domain domain;
    dds::NamespaceSubscriber subscriber;
    std::function<void(const VYO_Frame&)> take;
    std::atomic<bool> stop{false};
    std::map<int64_t, Partial> partials;
    uint32_t sequence = 0;
    std::thread thread;

    Impl(const std::string& ns, int domainId, std::function<void(const VYO_Frame&)> t)
        : domain(domainId), subscriber(domain, ns, dds::Qos{false}), take(std::move(t)) {}

    void run() {
        while (!stop.load()) {
            subscriber.take(std::chrono::milliseconds(50), [&](const dds::ReceivedSample& s) { file(s); });
            // Runs even when no sample came in, so a stamp whose remaining topics stay silent
            // still reaches its 200 ms limit.
            emitReady();
        }
    }

    void file(const dds::ReceivedSample& s) {
        // The first sample of a stamp creates its entry; a second one of the same topic and stamp
        // replaces the earlier.
        Partial& p = partials[nanosOf(s.stamp)];
        switch (s.topic) {
        case dds::Topic::depth: p.depth = s; break;
        case dds::Topic::distance: p.distance = s; break;
        case dds::Topic::amplitude: p.amplitude = s; break;
        case dds::Topic::points: p.points = s; break;
        case dds::Topic::cameraInfo: p.info = true; break;
        }
    }

    // A stamp is shown once every topic that has a writer has brought its
    // sample, or a newer stamp is whole, or 200 ms have passed.
    void emitReady() {
        // A topic without a writer holds nothing back: with writers for distance and points alone,
        // those two samples make a stamp whole.
        auto whole = [&](const Partial& p) {
            return (subscriber.matched(dds::Topic::distance) == 0 || p.distance) &&
                   (subscriber.matched(dds::Topic::amplitude) == 0 || p.amplitude) &&
                   (subscriber.matched(dds::Topic::points) == 0 || p.points) &&
                   (subscriber.matched(dds::Topic::cameraInfo) == 0 || p.info);
        };
        std::optional<int64_t> newestWhole; // a stamp: the entries before it go as they are shown
        for (const auto& [stamp, partial] : partials) {
            if (whole(partial)) newestWhole = stamp;
        }
        const auto now = std::chrono::steady_clock::now();
        // Goes from the oldest stamp and stops at the first not due, so a newer one cannot
        // overtake it. With 100, 200 and 300 waiting and only 200 whole, 100 goes out incomplete,
        // then 200; 300 stays unless its 200 ms have passed.
        while (!partials.empty()) {
            auto it = partials.begin();
            const bool due = newestWhole && it->first <= *newestWhole;
            if (!due && now - it->second.first < std::chrono::milliseconds(200)) break;
            emit(it->first, it->second);
            partials.erase(it);
        }
    }

    void emit(int64_t stamp, const Partial& p) {
        std::vector<OwnChannel> channels;
        // Each sample as checked against what it claims; one that disagrees is left out.
        if (p.distance) {
            if (const auto d = dds::checkedImage(*p.distance, VYO_UnitMeter);
                d && d->view.dataFormat == VYO_DataFormatFloat32) {
                std::vector<float> v(std::size_t{d->view.xRes} * d->view.yRes);
                std::memcpy(v.data(), d->view.data, v.size() * 4);
                channels.push_back(
                    floatChannel(VYO_ChannelIdDistance, VYO_UnitMeter, d->view.xRes, d->view.yRes, std::move(v)));
            }
        }
        if (p.amplitude) {
            if (const auto a = dds::checkedImage(*p.amplitude, VYO_UnitUnitless)) {
                OwnChannel c;
                c.data = p.amplitude->data;
                c.channel = {VYO_ChannelIdAmplitude,
                             a->view.xRes,
                             a->view.yRes,
                             a->view.dataFormat,
                             VYO_UnitUnitless,
                             0,
                             0,
                             nullptr};
                channels.push_back(std::move(c));
            }
        }
        if (p.points) {
            if (std::optional<dds::CheckedCloud> c = dds::checkedCloud(*p.points)) {
                const VYO_ChannelId ids[3] = {VYO_ChannelIdX, VYO_ChannelIdY, VYO_ChannelIdZ};
                std::vector<float>* xyz[3] = {&c->x, &c->y, &c->z};
                for (int k = 0; k < 3; ++k) {
                    channels.push_back(floatChannel(ids[k], VYO_UnitMeter, c->width, c->height, std::move(*xyz[k])));
                }
            }
        }
        // Pointers are taken only once the list is complete: a later push_back could move the
        // entries and leave them dangling. They refer to locals, so the callback must copy what it
        // keeps.
        std::vector<VYO_Channel*> pointers;
        for (OwnChannel& c : channels) {
            c.channel.data = c.data.data();
            pointers.push_back(&c.channel);
        }
        VYO_Frame frame{};
        frame.frameCounter = ++sequence; // the camera's own counter does not travel
        // Milliseconds cut to 32 bits, so the value wraps about every 49.7 days: 5000000 s gives
        // 5000000000 ms, stored as 705032704.
        frame.timeStamp = static_cast<uint32_t>(stamp / 1000000);
        frame.channels = pointers.data();
        frame.channelCount = static_cast<uint8_t>(pointers.size());
        take(frame);
    }
};

DdsFrameSource::DdsFrameSource(const std::string& rosNamespace, int domainId,
                               std::function<void(const VYO_Frame&)> take)
    : impl_(std::make_unique<Impl>(rosNamespace, domainId, std::move(take))),
      description_("/" + dds::plainNamespace(rosNamespace) + " on DDS domain " + std::to_string(domainId) +
                   " (read-only)") {
    // Started last, when Impl and the description exist: if building the description threw with
    // the thread running, destroying the joinable thread would end the program.
    impl_->thread = std::thread([this] { impl_->run(); });
}

DdsFrameSource::~DdsFrameSource() {
    // The flag goes first, or join() would never return. Joining before Impl is freed means the
    // callback is not called again afterwards.
    impl_->stop.store(true);
    if (impl_->thread.joinable()) impl_->thread.join();
}

} // namespace vyo::tool
