// What arrives on a namespace's topics, and the checked reading of it. A
// sample comes from the network: its sizes, encoding, steps and field list
// are what some other program said, so nothing is read before it has been
// checked against the bytes that actually came. Pure: no DDS.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/channel_view.h"
#include "publisher.h"

namespace vyo::dds {

struct ReceivedField {
    std::string name;
    uint32_t offset = 0;
    uint8_t datatype = 0; // PointField's: 7 is float32
    uint32_t count = 0;
};

struct ReceivedSample {
    Topic topic = Topic::cameraInfo;
    Stamp stamp;
    std::string frameId;
    uint32_t width = 0, height = 0;
    bool bigEndian = false;
    std::string encoding;             // images
    uint32_t step = 0;                // images: bytes per row; cloud: bytes per point
    uint32_t rowStep = 0;             // cloud: bytes per row
    std::vector<ReceivedField> fields; // cloud
    std::vector<uint8_t> data;        // image or cloud bytes; empty when only the header was copied
    std::array<double, 9> k{};        // camera info
};

// An image the tool can read: 32FC1 or 16UC1, little-endian, at most
// 65535 x 65535, rows of exactly width pixels and exactly height of them.
// `view` points into the sample, which must outlive it.
struct CheckedImage {
    ChannelView view;
};
// Empty, with the reason in `why` when given, for any other image.
std::optional<CheckedImage> checkedImage(const ReceivedSample& s, VYO_Unit unit, std::string* why = nullptr);

// A cloud whose first fields are x, y, z as float32 at offsets 0, 4 and 8
// (and intensity as float32 at 12 when the fourth field says so),
// little-endian, rows without padding, exactly width x height points.
struct CheckedCloud {
    uint16_t width = 0, height = 0;
    std::vector<float> x, y, z, intensity; // intensity empty when the cloud has none
};
std::optional<CheckedCloud> checkedCloud(const ReceivedSample& s, std::string* why = nullptr);

} // namespace vyo::dds
