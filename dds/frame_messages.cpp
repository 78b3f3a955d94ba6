#include "frame_messages.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace vyo::dds {

// The messages say little-endian and the channels are in the host's order.
static_assert(std::endian::native == std::endian::little, "the messages are built for a little-endian host");

namespace {

constexpr float nan = std::numeric_limits<float>::quiet_NaN();

std::size_t pixelCount(const ChannelView& c) { return std::size_t{c.xRes} * c.yRes; }

void readable(const ChannelView& c, const char* what) {
    switch (c.dataFormat) {
    case VYO_DataFormatUInt16:
    case VYO_DataFormatSInt16:
    case VYO_DataFormatUInt32:
    case VYO_DataFormatFloat32: break;
    default:
        throw std::invalid_argument(std::string(what) + " channel of unreadable format " +
                                    std::to_string(c.dataFormat));
    }
    if (c.data == nullptr && pixelCount(c) != 0)
        throw std::invalid_argument(std::string(what) + " channel without data");
}

// `count` of the channel's values from `first`, times `scale`, as float:
// each value is taken as a double, multiplied, then rounded once to float.
// The channel has been found readable.
void scaleInto(const ChannelView& c, double scale, std::size_t first, std::size_t count, float* out) {
    auto read = [&](auto sample) {
        using T = decltype(sample);
        const auto* bytes = static_cast<const uint8_t*>(c.data) + first * sizeof(T);
        for (std::size_t i = 0; i < count; ++i) {
            T v;
            std::memcpy(&v, bytes + i * sizeof(T), sizeof(T));
            out[i] = static_cast<float>(static_cast<double>(v) * scale);
        }
    };
    switch (c.dataFormat) {
    case VYO_DataFormatUInt16: read(uint16_t{}); break;
    case VYO_DataFormatSInt16: read(int16_t{}); break;
    case VYO_DataFormatUInt32: read(uint32_t{}); break;
    default: read(float{}); break;
    }
}

FloatBuffer scaledValues(const ChannelView& c, double scale, const char* what) {
    FloatBuffer out(pixelCount(c));
    if (out.empty()) return out;
    readable(c, what);
    scaleInto(c, scale, 0, out.size(), out.data());
    return out;
}

// Metres per unit of a channel of lengths; throws for one of another unit.
double lengthScale(const ChannelView& c, const char* what) {
    const double scale = metresPerUnit(c.unit);
    if (std::isnan(scale)) throw std::invalid_argument(std::string(what) + " channel whose unit is not a length");
    return scale;
}

// Lengths in metres as float; every caller converts the same way, so the
// depth image and the cloud's z of one frame are equal bit for bit.
FloatBuffer metres(const ChannelView& c, const char* what) { return scaledValues(c, lengthScale(c, what), what); }

ImageMessage floatImage(uint32_t width, uint32_t height, FloatBuffer values) {
    ImageMessage m;
    m.width = width;
    m.height = height;
    m.encoding = "32FC1";
    m.step = width * 4;
    m.size = values.size() * 4;
    m.owned = std::move(values);
    return m;
}

bool measured(float x, float y, float z) {
    return std::isfinite(x) && std::isfinite(y) && std::isfinite(z) && !(x == 0 && y == 0 && z == 0);
}

ImageMessage amplitudeImage(const ChannelView& a) {
    ImageMessage m;
    m.width = a.xRes;
    m.height = a.yRes;
    if (a.dataFormat == VYO_DataFormatUInt16 || a.dataFormat == VYO_DataFormatFloat32) {
        // Sent as the frame holds them: the sample points at the frame's buffer.
        const bool wide = a.dataFormat == VYO_DataFormatFloat32;
        m.encoding = wide ? "32FC1" : "16UC1";
        m.step = a.xRes * (wide ? 4u : 2u);
        m.size = std::size_t{m.step} * a.yRes;
        if (m.size != 0 && a.data == nullptr) throw std::invalid_argument("amplitude channel without data");
        m.frameBytes = static_cast<const uint8_t*>(a.data);
        return m;
    }
    return floatImage(a.xRes, a.yRes, scaledValues(a, 1.0, "amplitude"));
}

CameraInfoMessage cameraInfo(uint32_t width, uint32_t height, const PinholeFit& fit) {
    CameraInfoMessage info;
    info.width = width;
    info.height = height;
    info.fit = fit;
    if (!fit.fitted) return info; // all zero: uncalibrated
    info.distortionModel = "plumb_bob";
    info.d.assign(5, 0.0);
    info.k = {fit.fx, 0, fit.cx, 0, fit.fy, fit.cy, 0, 0, 1};
    info.r = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    info.p = {fit.fx, 0, fit.cx, 0, 0, fit.fy, fit.cy, 0, 0, 0, 1, 0};
    return info;
}

// Least squares of pixel = f * ratio + c; false when the ratios do not vary.
bool fitLine(double n, double sa, double sb, double saa, double sab, double& f, double& c) {
    const double det = n * saa - sa * sa;
    if (!(std::fabs(det) > 1e-12 * n * n)) return false;
    f = (n * sab - sa * sb) / det;
    c = (sb - f * sa) / n;
    return std::isfinite(f) && std::isfinite(c);
}

} // namespace

double metresPerUnit(VYO_Unit unit) {
    switch (unit) {
    case VYO_UnitMeter: return 1.0;
    case VYO_UnitMillimeter: return 0.001;
    default: return std::numeric_limits<double>::quiet_NaN();
    }
}

uint32_t pinholeFitStep(uint32_t width, uint32_t height) {
    constexpr double gridPixels = 20000;
    const double pixels = double(width) * height;
    if (pixels <= gridPixels) return 1;
    return static_cast<uint32_t>(std::ceil(std::sqrt(pixels / gridPixels)));
}

PinholeFit fitPinhole(const CloudMessage& cloud, uint32_t step) {
    PinholeFit fit;
    if (cloud.pointStep < 12 || step == 0) return fit;
    const std::size_t stride = cloud.pointStep / 4;
    // One pass: the sums of both least-squares lines and of the squared
    // pixel positions, which give the residual without a second pass. The
    // positions are taken from the image's centre, so the squares stay small
    // next to the residual they are subtracted into.
    const double u0 = (cloud.width - 1) / 2.0, v0 = (cloud.height - 1) / 2.0;
    double n = 0, sa = 0, su = 0, saa = 0, sau = 0, suu = 0, sb = 0, sv = 0, sbb = 0, sbv = 0, svv = 0;
    // The grid centred on the image, as far as whole pixels allow.
    const uint32_t uStart = cloud.width == 0 ? 0 : (cloud.width - 1) % step / 2;
    const uint32_t vStart = cloud.height == 0 ? 0 : (cloud.height - 1) % step / 2;
    for (uint32_t v = vStart; v < cloud.height; v += step) {
        const float* row = cloud.data.data() + std::size_t{v} * cloud.width * stride;
        const double dv = v - v0;
        for (uint32_t u = uStart; u < cloud.width; u += step) {
            const float* p = row + std::size_t{u} * stride;
            if (!measured(p[0], p[1], p[2]) || !(p[2] > 0)) continue;
            const double inverse = 1.0 / p[2]; // one division, not two
            const double a = p[0] * inverse, b = p[1] * inverse, du = u - u0;
            n += 1;
            sa += a, su += du, saa += a * a, sau += a * du, suu += du * du;
            sb += b, sv += dv, sbb += b * b, sbv += b * dv, svv += dv * dv;
        }
    }
    double cu = 0, cv = 0;
    if (n < 3 || !fitLine(n, sa, su, saa, sau, fit.fx, cu) || !fitLine(n, sb, sv, sbb, sbv, fit.fy, cv)) {
        return PinholeFit{};
    }
    // At the least-squares line, the sum of squared residuals is
    // S(uu) - f S(au) - c S(u).
    const double squares = std::max(0.0, suu - fit.fx * sau - cu * su) + std::max(0.0, svv - fit.fy * sbv - cv * sv);
    fit.cx = cu + u0;
    fit.cy = cv + v0;
    fit.fitted = true;
    fit.points = static_cast<std::size_t>(n);
    fit.rmsPixels = std::sqrt(squares / n);
    return fit;
}

namespace {

// One row of coordinates, scaled to metres, into what was asked for: the
// points (NaN where there is no measurement; x y z, and intensity from
// `is` when given), their Z and their range. Returns whether every point was
// measured. The coordinates are made NaN in place first, so the cloud's z
// and the depth image are the same floats.
bool convertRow(float* xs, float* ys, float* zs, const float* is, std::size_t width, float* cloud, float* depth,
                float* range) {
    // Without branches (the test of `measured`, spelt so that it vectorises).
    constexpr float largest = std::numeric_limits<float>::max();
    unsigned dense = 1;
    for (std::size_t u = 0; u < width; ++u) {
        const float x = xs[u], y = ys[u], z = zs[u];
        const unsigned point = unsigned(std::fabs(x) <= largest) & unsigned(std::fabs(y) <= largest) &
                               unsigned(std::fabs(z) <= largest) & unsigned((x != 0) | (y != 0) | (z != 0));
        dense &= point;
        xs[u] = point ? x : nan;
        ys[u] = point ? y : nan;
        zs[u] = point ? z : nan;
    }
    if (cloud != nullptr && is != nullptr) {
        for (std::size_t u = 0; u < width; ++u) {
            float* p = cloud + 4 * u;
            p[0] = xs[u];
            p[1] = ys[u];
            p[2] = zs[u];
            p[3] = is[u];
        }
    } else if (cloud != nullptr) {
        for (std::size_t u = 0; u < width; ++u) {
            float* p = cloud + 3 * u;
            p[0] = xs[u];
            p[1] = ys[u];
            p[2] = zs[u];
        }
    }
    if (depth != nullptr) std::memcpy(depth, zs, width * sizeof(float));
    if (range != nullptr) {
        for (std::size_t u = 0; u < width; ++u) {
            const double x = xs[u], y = ys[u], z = zs[u];
            range[u] = static_cast<float>(std::sqrt(x * x + y * y + z * z)); // NaN stays NaN
        }
    }
    return dense != 0;
}

} // namespace

FrameMessages frameMessages(const FrameChannels& ch, Stamp stamp, const Outputs& wanted) {
    FrameMessages m;
    m.stamp = stamp;
    uint32_t width = 0, height = 0;
    if (ch.x && ch.y && ch.z) {
        const ChannelView& c = *ch.x;
        width = c.xRes;
        height = c.yRes;
        for (const ChannelView* other : {&*ch.y, &*ch.z}) {
            if (other->xRes != c.xRes || other->yRes != c.yRes) {
                throw std::invalid_argument("X, Y and Z channels of different sizes");
            }
        }
        const double sx = lengthScale(*ch.x, "X"), sy = lengthScale(*ch.y, "Y"), sz = lengthScale(*ch.z, "Z");
        const std::size_t n = pixelCount(c);
        if (n != 0) {
            readable(*ch.x, "X");
            readable(*ch.y, "Y");
            readable(*ch.z, "Z");
        }
        const ChannelView* amplitude =
            ch.amplitude && ch.amplitude->xRes == c.xRes && ch.amplitude->yRes == c.yRes ? &*ch.amplitude : nullptr;
        if (amplitude != nullptr && n != 0) readable(*amplitude, "amplitude");
        const bool withCloud = wanted.points || wanted.cameraInfo;
        // A frame of coordinates has no distance channel of its own: the
        // range is the length of (X, Y, Z).
        const bool withRange = wanted.distance && !ch.distance;
        CloudMessage cloud;
        cloud.width = width;
        cloud.height = height;
        cloud.withIntensity = amplitude != nullptr;
        cloud.pointStep = cloud.withIntensity ? 16 : 12;
        const std::size_t stride = cloud.pointStep / 4;
        if (withCloud) cloud.data.resize(n * stride);
        FloatBuffer depth(wanted.depth ? n : 0), range(withRange ? n : 0);
        // A row at a time, so the scaled coordinates are still in the cache
        // when the cloud, depth and range are written from them.
        std::vector<float> xs(width), ys(width), zs(width), is(withCloud && amplitude != nullptr ? width : 0);
        bool dense = true;
        for (std::size_t row = 0; row < height; ++row) {
            const std::size_t first = row * width;
            scaleInto(*ch.x, sx, first, width, xs.data());
            scaleInto(*ch.y, sy, first, width, ys.data());
            scaleInto(*ch.z, sz, first, width, zs.data());
            if (!is.empty()) scaleInto(*amplitude, 1.0, first, width, is.data());
            dense &=
                convertRow(xs.data(), ys.data(), zs.data(), is.empty() ? nullptr : is.data(), width,
                           withCloud ? cloud.data.data() + first * stride : nullptr,
                           wanted.depth ? depth.data() + first : nullptr, withRange ? range.data() + first : nullptr);
        }
        cloud.dense = dense;
        if (wanted.depth) m.depth = floatImage(width, height, std::move(depth));
        if (withRange) m.distance = floatImage(width, height, std::move(range));
        if (withCloud) {
            m.cameraInfo = cameraInfo(width, height, fitPinhole(cloud, pinholeFitStep(width, height)));
            if (wanted.points) m.points = std::move(cloud);
        } else {
            m.cameraInfo = cameraInfo(width, height, PinholeFit{});
        }
    }
    if (ch.distance) {
        const ChannelView& d = *ch.distance;
        if (wanted.distance) {
            FloatBuffer r = metres(d, "distance");
            for (float& v : r) {
                if (!std::isfinite(v) || v == 0) v = nan;
            }
            m.distance = floatImage(d.xRes, d.yRes, std::move(r));
        } else {
            lengthScale(d, "distance");
            if (pixelCount(d) != 0) readable(d, "distance");
        }
        if (width == 0) width = d.xRes, height = d.yRes;
    }
    if (ch.amplitude) {
        const ChannelView& a = *ch.amplitude;
        if (wanted.amplitude) m.amplitude = amplitudeImage(a);
        else if (pixelCount(a) != 0) readable(a, "amplitude");
        if (width == 0) width = ch.amplitude->xRes, height = ch.amplitude->yRes;
    }
    if (!ch.x || !ch.y || !ch.z) m.cameraInfo = cameraInfo(width, height, PinholeFit{});
    return m;
}

} // namespace vyo::dds
