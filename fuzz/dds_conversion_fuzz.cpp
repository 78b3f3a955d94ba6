// The DDS conversion core both ways. Input byte 0 chooses:
//  even: a frame's channels into ROS messages. Bytes 1 to 7: width and height
//        (0 to 15 each), then the X/Y/Z, distance and amplitude formats and
//        the X/Y/Z and distance units as indices into the tables below (an
//        index past the table: that channel is absent); the rest fills the
//        channels' buffers, each an exact heap block of its size.
//  odd:  a sample as it came from the network, checked and read. Bytes 1 on:
//        topic, width and height (32 bits each), big-endian flag, encoding
//        (index, or past the table: the next 6 bytes as text), step and row
//        step (32 bits each), the field count (0 to 5) and per field a name
//        index, offset (32 bits), datatype and count; the rest is the data.
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "dds/frame_messages.h"
#include "fuzz_checks.h"
#include "dds/received_sample.h"

namespace {

namespace dds = vyo::dds;

class Reader {
public:
    Reader(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= uint32_t{byte()} << (8 * i);
        return v;
    }
    std::vector<uint8_t> rest() { return std::vector<uint8_t>(data_ + std::min(at_, size_), data_ + size_); }
    // The next n bytes, zero where the input has ended.
    void fill(uint8_t* out, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) out[i] = byte();
    }

private:
    const uint8_t* data_;
    std::size_t size_, at_ = 0;
};

constexpr VYO_DataFormat formats[] = {VYO_DataFormatUInt16, VYO_DataFormatSInt16, VYO_DataFormatUInt32,
                                      VYO_DataFormatFloat32, VYO_DataFormatAux0x42};
constexpr VYO_Unit units[] = {VYO_UnitMeter, VYO_UnitMillimeter, VYO_UnitUnitless};

std::size_t bytesPer(VYO_DataFormat f) { return static_cast<uint32_t>(f) & 0xFu; }

bool sameBits(float a, float b) { return std::memcmp(&a, &b, 4) == 0; }

void frameToMessages(Reader& in) {
    const uint16_t w = in.byte() % 16, h = in.byte() % 16;
    const uint8_t xyzFormat = in.byte(), distanceFormat = in.byte(), amplitudeFormat = in.byte();
    const uint8_t xyzUnit = in.byte() % 3, distanceUnit = in.byte() % 3;
    const std::size_t n = std::size_t{w} * h;
    std::vector<std::unique_ptr<uint8_t[]>> buffers; // exact blocks, so reading past one is caught
    auto channel = [&](uint8_t formatIndex, VYO_Unit unit) -> std::optional<vyo::ChannelView> {
        if (formatIndex >= std::size(formats)) return std::nullopt;
        const VYO_DataFormat f = formats[formatIndex];
        const std::size_t bytes = n * bytesPer(f);
        buffers.emplace_back(new uint8_t[bytes == 0 ? 1 : bytes]);
        in.fill(buffers.back().get(), bytes);
        return vyo::ChannelView{buffers.back().get(), f, unit, w, h};
    };
    dds::FrameChannels ch;
    if (xyzFormat < std::size(formats)) {
        ch.x = channel(xyzFormat, units[xyzUnit]);
        ch.y = channel(xyzFormat, units[xyzUnit]);
        ch.z = channel(xyzFormat, units[xyzUnit]);
    }
    ch.distance = channel(distanceFormat, units[distanceUnit]);
    ch.amplitude = channel(amplitudeFormat, VYO_UnitUnitless);
    dds::FrameMessages m;
    try {
        m = dds::frameMessages(ch, dds::Stamp{1, 2});
    } catch (const std::invalid_argument&) {
        return; // a format or unit it cannot read: refused whole
    }
    FUZZ_CHECK(m.stamp.sec == 1 && m.stamp.nanosec == 2);
    auto imageShape = [&](const std::optional<dds::ImageMessage>& i) {
        if (!i) return;
        FUZZ_CHECK(i->width == w && i->height == h);
        FUZZ_CHECK(i->size == std::size_t{i->step} * i->height);
        FUZZ_CHECK(i->encoding == "32FC1" ? i->step == 4u * w : (i->encoding == "16UC1" && i->step == 2u * w));
        FUZZ_CHECK(i->frameBytes != nullptr || i->owned.size() * 4 == i->size);
        volatile uint8_t sink = 0;
        for (std::size_t k = 0; k < i->size; ++k) sink = sink ^ i->bytes()[k];
        (void)sink;
    };
    imageShape(m.depth);
    imageShape(m.distance);
    imageShape(m.amplitude);
    FUZZ_CHECK(m.distance.has_value() == (ch.distance.has_value() || ch.z.has_value()));
    FUZZ_CHECK(m.points.has_value() == ch.z.has_value());
    if (m.points) {
        const dds::CloudMessage& c = *m.points;
        const std::size_t stride = c.pointStep / 4;
        FUZZ_CHECK(c.pointStep == (c.withIntensity ? 16u : 12u));
        FUZZ_CHECK(c.data.size() == n * stride);
        FUZZ_CHECK(m.depth && m.depth->owned.size() == n);
        bool dense = true;
        for (std::size_t i = 0; i < n; ++i) {
            const float* p = c.data.data() + i * stride;
            FUZZ_CHECK(sameBits(m.depth->owned[i], p[2])); // depth is the cloud's z, bit for bit
            const bool none = std::isnan(p[0]);
            FUZZ_CHECK(none == std::isnan(p[1]) && none == std::isnan(p[2]));
            dense = dense && !none;
            if (!ch.distance) FUZZ_CHECK(none == std::isnan(m.distance->owned[i]));
        }
        FUZZ_CHECK(dense == c.dense);
    }
    const dds::PinholeFit& fit = m.cameraInfo.fit;
    const bool any = ch.z || ch.distance || ch.amplitude; // without a channel the frame has no size
    FUZZ_CHECK(m.cameraInfo.width == (any ? w : 0) && m.cameraInfo.height == (any ? h : 0));
    if (fit.fitted) {
        FUZZ_CHECK(std::isfinite(fit.fx) && std::isfinite(fit.fy) && std::isfinite(fit.cx) && std::isfinite(fit.cy));
        FUZZ_CHECK(fit.rmsPixels >= 0 && fit.points >= 3 && fit.points <= n);
        FUZZ_CHECK(m.cameraInfo.k[8] == 1);
    } else {
        for (double v : m.cameraInfo.k) FUZZ_CHECK(v == 0);
    }

    // Some of the messages only: the frame is still taken, and what is built
    // is what the whole conversion built, bit for bit.
    const uint8_t pick = in.byte();
    const dds::Outputs wanted{(pick & 1) != 0, (pick & 2) != 0, (pick & 4) != 0, (pick & 8) != 0, (pick & 16) != 0};
    const dds::FrameMessages some = dds::frameMessages(ch, dds::Stamp{1, 2}, wanted);
    auto same = [](const std::optional<dds::ImageMessage>& part, const std::optional<dds::ImageMessage>& whole,
                   bool asked) {
        FUZZ_CHECK(part.has_value() == (asked && whole.has_value()));
        if (part) {
            FUZZ_CHECK(part->size == whole->size && part->encoding == whole->encoding);
            FUZZ_CHECK(part->size == 0 || std::memcmp(part->bytes(), whole->bytes(), part->size) == 0);
        }
    };
    same(some.depth, m.depth, wanted.depth);
    same(some.distance, m.distance, wanted.distance);
    same(some.amplitude, m.amplitude, wanted.amplitude);
    FUZZ_CHECK(some.points.has_value() == (wanted.points && m.points.has_value()));
    if (some.points) {
        FUZZ_CHECK(some.points->dense == m.points->dense && some.points->data.size() == m.points->data.size());
        FUZZ_CHECK(m.points->data.empty() ||
                   std::memcmp(some.points->data.data(), m.points->data.data(), m.points->data.size() * 4) == 0);
    }
    const bool fits = wanted.points || wanted.cameraInfo;
    FUZZ_CHECK(some.cameraInfo.fit.fitted == (fits && fit.fitted));
    if (fits) FUZZ_CHECK(some.cameraInfo.k == m.cameraInfo.k);
    FUZZ_CHECK(some.cameraInfo.width == m.cameraInfo.width && some.cameraInfo.height == m.cameraInfo.height);
}

void receivedSample(Reader& in) {
    static const char* const encodings[] = {"32FC1", "16UC1", "8UC1", ""};
    static const char* const names[] = {"x", "y", "z", "intensity", "rgb"};
    dds::ReceivedSample s;
    s.topic = dds::allTopics[in.byte() % dds::topicCount];
    s.width = in.u32();
    s.height = in.u32();
    s.bigEndian = (in.byte() & 1) != 0;
    const uint8_t e = in.byte();
    if (e < std::size(encodings)) {
        s.encoding = encodings[e];
    } else {
        for (int i = 0; i < 6; ++i) s.encoding.push_back(static_cast<char>(in.byte()));
    }
    s.step = in.u32();
    s.rowStep = in.u32();
    const int fields = in.byte() % 6;
    for (int i = 0; i < fields; ++i) {
        dds::ReceivedField f;
        f.name = names[in.byte() % std::size(names)];
        f.offset = in.u32();
        f.datatype = in.byte();
        f.count = in.u32();
        s.fields.push_back(f);
    }
    s.data = in.rest();
    s.data.shrink_to_fit(); // its end is the block's end

    if (const auto image = dds::checkedImage(s, VYO_UnitMeter)) {
        const vyo::ChannelView& v = image->view;
        FUZZ_CHECK(v.data == s.data.data() && v.xRes == s.width && v.yRes == s.height && !s.bigEndian);
        FUZZ_CHECK(std::size_t{v.xRes} * v.yRes * bytesPer(v.dataFormat) == s.data.size());
        FUZZ_CHECK(s.step == v.xRes * bytesPer(v.dataFormat));
    }
    if (const auto cloud = dds::checkedCloud(s)) {
        const std::size_t n = std::size_t{cloud->width} * cloud->height;
        FUZZ_CHECK(cloud->width == s.width && cloud->height == s.height && !s.bigEndian);
        FUZZ_CHECK(cloud->x.size() == n && cloud->y.size() == n && cloud->z.size() == n);
        FUZZ_CHECK(cloud->intensity.empty() || cloud->intensity.size() == n);
        FUZZ_CHECK(s.data.size() == n * s.step && s.rowStep == s.step * s.width);
        for (std::size_t i = 0; i < n; ++i) {
            float z;
            std::memcpy(&z, s.data.data() + i * s.step + 8, 4);
            FUZZ_CHECK(sameBits(z, cloud->z[i]));
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    vyo::fuzz::ExactCopy input(data, size);
    Reader in(input.data(), input.size());
    if ((in.byte() & 1) == 0) {
        frameToMessages(in);
    } else {
        receivedSample(in);
    }
    return 0;
}
