/*
 * Turns a received sample's bytes into typed pixels or points once its stated layout agrees with
 * the bytes that came. Images and clouds both pass the size and byte-order test first, then their
 * own layout tests; the first mismatch ends the check with an empty result. An image is then
 * viewed in place, while a cloud's interleaved points are copied out into one vector per field.
 */
#include "received_sample.h"

#include <cstring>

namespace vyo::dds {

namespace {

constexpr uint8_t float32Field = 7;

bool refuse(std::string* why, const char* reason) {
    if (why != nullptr) *why = reason;
    return false;
}

// The limit lets both sizes narrow to uint16_t later without loss, and keeps the 64-bit byte
// counts below from overflowing.
bool sizeFits(const ReceivedSample& s, std::string* why) {
    if (s.width > 65535 || s.height > 65535) return refuse(why, "wider or higher than 65535");
    if (s.bigEndian) return refuse(why, "big-endian");
    return true;
}

bool float32At(const ReceivedField& f, uint32_t offset, const char* name) {
    return f.name == name && f.offset == offset && f.datatype == float32Field && f.count == 1;
}

} // namespace

std::optional<CheckedImage> checkedImage(const ReceivedSample& s, VYO_Unit unit, std::string* why) {
    if (!sizeFits(s, why)) return std::nullopt;
    const bool wide = s.encoding == "32FC1";
    if (!wide && s.encoding != "16UC1") {
        refuse(why, "an encoding other than 32FC1 and 16UC1");
        return std::nullopt;
    }
    const uint64_t rowBytes = uint64_t{s.width} * (wide ? 4 : 2);
    if (s.step != rowBytes) {
        refuse(why, "a step other than its width's pixels");
        return std::nullopt;
    }
    if (s.data.size() != rowBytes * s.height) {
        refuse(why, "data of another size than its rows");
        return std::nullopt;
    }
    const auto format = static_cast<VYO_DataFormat>(wide ? VYO_DataFormatFloat32 : VYO_DataFormatUInt16);
    return CheckedImage{ChannelView{s.data.data(), format, unit, static_cast<uint16_t>(s.width),
                                    static_cast<uint16_t>(s.height)}};
}

std::optional<CheckedCloud> checkedCloud(const ReceivedSample& s, std::string* why) {
    if (!sizeFits(s, why)) return std::nullopt;
    const std::vector<ReceivedField>& f = s.fields;
    if (f.size() < 3 || !float32At(f[0], 0, "x") || !float32At(f[1], 4, "y") || !float32At(f[2], 8, "z")) {
        refuse(why, "no x, y, z float32 fields at offsets 0, 4 and 8");
        return std::nullopt;
    }
    // A fourth field that does not match leaves the cloud accepted, without intensity.
    const bool withIntensity = f.size() >= 4 && float32At(f[3], 12, "intensity");
    const uint64_t n = uint64_t{s.width} * s.height;
    // The step may exceed the fields read, and the loop skips the rest. At 640 x 480 with step 16,
    // rowStep must be 10240 and the data 4915200 bytes.
    if (s.step < (withIntensity ? 16u : 12u) || s.rowStep != uint64_t{s.step} * s.width ||
        s.data.size() != n * s.step) {
        refuse(why, "a point step, row step or size that disagrees with its points");
        return std::nullopt;
    }
    CheckedCloud c;
    c.width = static_cast<uint16_t>(s.width);
    c.height = static_cast<uint16_t>(s.height);
    for (auto* v : {&c.x, &c.y, &c.z}) v->resize(n);
    if (withIntensity) c.intensity.resize(n);
    const uint8_t* p = s.data.data();
    for (std::size_t i = 0; i < n; ++i, p += s.step) {
        // Copied bytewise because a step such as 13 leaves points unaligned for float.
        std::memcpy(&c.x[i], p, 4);
        std::memcpy(&c.y[i], p + 4, 4);
        std::memcpy(&c.z[i], p + 8, 4);
        if (withIntensity) std::memcpy(&c.intensity[i], p + 12, 4);
    }
    return c;
}

} // namespace vyo::dds
