// One camera frame as the ROS 2 messages it is published as: depth (Z) and
// distance (range) images in metres, amplitudes, an organised point cloud
// and the camera model fitted to the coordinates. Pure: channel views in,
// buffers out, no DDS; the publisher points its samples at these buffers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/channel_view.h"
#include "vyo/vyo.h"

namespace vyo::dds {

// What a frame carries, as found with VYOgetDistances, VYOgetAmplitudes and
// VYOgetXYZcoordinates.
struct FrameChannels {
    std::optional<ChannelView> distance, amplitude;
    std::optional<ChannelView> x, y, z; // all three or none
};

struct Stamp {
    int32_t sec = 0;
    uint32_t nanosec = 0;
};

// The conversion writes every value of its buffers, so they are allocated
// without being zeroed first (a VGA frame's 12 MB of zeros were a fifth of
// its conversion).
template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() = default;
    template <typename U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... A>
    void construct(U* p, A&&... a) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
};
using FloatBuffer = std::vector<float, UninitialisedAllocator<float>>;

// A 32FC1 or 16UC1 image: its own values, or (amplitudes the frame holds
// in the encoding sent) the frame's buffer, which must outlive the message.
struct ImageMessage {
    uint32_t width = 0, height = 0;
    std::string encoding;
    uint32_t step = 0;
    std::size_t size = 0;
    FloatBuffer owned;
    const uint8_t* frameBytes = nullptr;
    const uint8_t* bytes() const {
        return frameBytes != nullptr ? frameBytes : reinterpret_cast<const uint8_t*>(owned.data());
    }
};

// x y z (and intensity where the frame has amplitudes of its size), float32
// little-endian, one point per pixel, NaN where there is no measurement.
struct CloudMessage {
    uint32_t width = 0, height = 0;
    bool withIntensity = false;
    uint32_t pointStep = 0;
    bool dense = true; // no NaN point
    FloatBuffer data;
};

// A pinhole model fitted by least squares to the pixels that have a point:
// u = fx X/Z + cx, v = fy Y/Z + cy (pixel centres at whole numbers).
// The fit reads every step-th pixel of every step-th row (see
// pinholeFitStep), so a VGA frame costs no more than a 160 x 120 one.
struct PinholeFit {
    bool fitted = false;
    double fx = 0, fy = 0, cx = 0, cy = 0;
    double rmsPixels = 0; // reprojection error of the points used
    std::size_t points = 0;
};

struct CameraInfoMessage {
    uint32_t width = 0, height = 0;
    std::string distortionModel; // "plumb_bob" with five zeros when fitted; empty otherwise
    std::vector<double> d;
    std::array<double, 9> k{}, r{};
    std::array<double, 12> p{};
    PinholeFit fit;
};

// Which messages to build; what is not asked for costs nothing (the range
// of a frame of coordinates is a square root a pixel). The camera model is
// fitted to the cloud, so either of points and camera info builds it.
struct Outputs {
    bool depth = true, distance = true, amplitude = true, points = true, cameraInfo = true;
};

struct FrameMessages {
    Stamp stamp;
    std::optional<ImageMessage> depth, distance, amplitude;
    std::optional<CloudMessage> points;
    CameraInfoMessage cameraInfo;
};

// Metres for a distance or coordinate value of that unit, NaN for a unit
// that is not a length.
double metresPerUnit(VYO_Unit unit);

// The grid step the conversion fits on: 1 up to about 20 000 pixels (every
// pixel of a 160 x 120 frame), then the least that keeps the grid at that
// size (2 for 320 x 240, 4 for 640 x 480). On the frames tried the model
// stays within 0.01 pixels, plus 1 % of the reprojection error where the
// camera is no pinhole, of the fit over every pixel (tests/dds); a fit over
// every point of a VGA frame cost half its conversion.
uint32_t pinholeFitStep(uint32_t width, uint32_t height);

// Over every step-th pixel of every step-th row, the grid centred on the
// image; step 1 is every pixel.
PinholeFit fitPinhole(const CloudMessage& cloud, uint32_t step);

// Throws std::invalid_argument for a channel whose format cannot be read
// or whose data is missing, and for X, Y and Z of different sizes (also for
// a channel whose message was not asked for: a frame is refused or taken
// whole, whatever is published of it).
FrameMessages frameMessages(const FrameChannels& channels, Stamp stamp, const Outputs& wanted = {});

} // namespace vyo::dds
