#include "view_dds.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "ros_names.h"
#include "subscriber.h"

namespace vyo::tool {

namespace {

namespace dds = vyo::dds;

int64_t nanosOf(const dds::Stamp& s) { return int64_t{s.sec} * 1000000000 + s.nanosec; }

// The samples of one stamp as they come in.
struct Partial {
    std::optional<dds::ReceivedSample> distance, amplitude, points, depth;
    bool info = false;
    std::chrono::steady_clock::time_point first = std::chrono::steady_clock::now();
};

float floatAt(const std::vector<uint8_t>& bytes, std::size_t offset) {
    float f;
    std::memcpy(&f, bytes.data() + offset, 4);
    return f;
}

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

bool imageFits(const dds::ReceivedSample& s, std::size_t bytesPerPixel) {
    return s.width <= 65535 && s.height <= 65535 && s.data.size() == std::size_t{s.width} * s.height * bytesPerPixel;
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
            emitReady();
        }
    }

    void file(const dds::ReceivedSample& s) {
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
        if (p.distance && p.distance->encoding == "32FC1" && imageFits(*p.distance, 4)) {
            std::vector<float> v(p.distance->data.size() / 4);
            std::memcpy(v.data(), p.distance->data.data(), p.distance->data.size());
            channels.push_back(floatChannel(VYO_ChannelIdDistance, VYO_UnitMeter, p.distance->width, p.distance->height,
                                            std::move(v)));
        }
        if (p.amplitude) {
            const dds::ReceivedSample& a = *p.amplitude;
            const bool u16 = a.encoding == "16UC1";
            if ((u16 || a.encoding == "32FC1") && imageFits(a, u16 ? 2 : 4)) {
                OwnChannel c;
                c.data = a.data;
                c.channel = {VYO_ChannelIdAmplitude,
                             static_cast<uint16_t>(a.width),
                             static_cast<uint16_t>(a.height),
                             static_cast<VYO_DataFormat>(u16 ? VYO_DataFormatUInt16 : VYO_DataFormatFloat32),
                             VYO_UnitUnitless,
                             0,
                             0,
                             nullptr};
                channels.push_back(std::move(c));
            }
        }
        if (p.points) {
            const dds::ReceivedSample& c = *p.points;
            const std::size_t n = std::size_t{c.width} * c.height;
            const bool layout = c.fields.size() >= 3 && c.fields[0] == "x" && c.fields[1] == "y" &&
                                c.fields[2] == "z" && c.offsets[0] == 0 && c.offsets[1] == 4 && c.offsets[2] == 8 &&
                                c.step >= 12 && c.data.size() == n * c.step && c.width <= 65535 && c.height <= 65535;
            if (layout) {
                std::vector<float> xyz[3];
                for (auto& v : xyz) v.resize(n);
                for (std::size_t i = 0; i < n; ++i) {
                    for (int k = 0; k < 3; ++k) xyz[k][i] = floatAt(c.data, i * c.step + 4 * k);
                }
                const VYO_ChannelId ids[3] = {VYO_ChannelIdX, VYO_ChannelIdY, VYO_ChannelIdZ};
                for (int k = 0; k < 3; ++k) {
                    channels.push_back(floatChannel(ids[k], VYO_UnitMeter, c.width, c.height, std::move(xyz[k])));
                }
            }
        }
        std::vector<VYO_Channel*> pointers;
        for (OwnChannel& c : channels) {
            c.channel.data = c.data.data();
            pointers.push_back(&c.channel);
        }
        VYO_Frame frame{};
        frame.frameCounter = ++sequence; // the camera's own counter does not travel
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
    impl_->thread = std::thread([this] { impl_->run(); });
}

DdsFrameSource::~DdsFrameSource() {
    impl_->stop.store(true);
    if (impl_->thread.joinable()) impl_->thread.join();
}

} // namespace vyo::tool
