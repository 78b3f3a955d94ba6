/*
 * Serialises channel views into two binary formats, each built as a text header plus a body and
 * handed to writeWhole in one go. The two treat byte order differently: the array file stores the
 * pixels as they lie in memory and records the host's order in its type string, while the point
 * cloud is converted value by value to little-endian floats. Failures are reported by exceptions,
 * and the checks on a channel run before the output file is opened.
 */
#include "data_output.h"

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

namespace vyo::tool {

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

void writeWhole(const std::string& path, const std::string& header, const void* body, std::size_t size) {
    std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "wb"));
    if (!f) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    // The flush forces buffered bytes out while an error can still be reported, because FileCloser
    // ignores the result of fclose. The size test keeps fwrite from being called with a null body
    // when there are no pixels.
    if (std::fwrite(header.data(), 1, header.size(), f.get()) != header.size() ||
        (size != 0 && std::fwrite(body, 1, size, f.get()) != size) || std::fflush(f.get()) != 0) {
        throw std::runtime_error("cannot write " + path);
    }
}

// Channel buffers are in the host's byte order; the files say which.
constexpr char byteOrder = std::endian::native == std::endian::little ? '<' : '>';

// Appends the four bytes in little-endian order on either kind of host.
void appendFloat(std::vector<uint8_t>& out, float f) {
    uint8_t b[4];
    std::memcpy(b, &f, 4);
    if constexpr (std::endian::native == std::endian::big) std::swap(b[0], b[3]), std::swap(b[1], b[2]);
    out.insert(out.end(), b, b + 4);
}

} // namespace

std::string npyType(VYO_DataFormat format) {
    // The low four bits of a format are its bytes per pixel; writeNpy computes the body size from
    // the same bits, so type and size must stay in step.
    const unsigned size = format & 0xF;
    switch (format) {
    case VYO_DataFormatUInt16:
    case VYO_DataFormatAux0x42: return std::string(1, byteOrder) + "u2";
    case VYO_DataFormatSInt16: return std::string(1, byteOrder) + "i2";
    case VYO_DataFormatUInt32: return std::string(1, byteOrder) + "u4";
    case VYO_DataFormatFloat32: return std::string(1, byteOrder) + "f4";
    default: break;
    }
    if (size == 0) return {};
    if (size == 1) return "|u1";
    return "|V" + std::to_string(size); // raw bytes of a format the library does not describe
}

void writeNpy(const std::string& path, const ChannelView& c) {
    const std::string type = npyType(c.dataFormat);
    if (type.empty()) throw std::runtime_error(path + ": the channel has no pixel data");
    std::string dict = "{'descr': '" + type + "', 'fortran_order': False, 'shape': (" + std::to_string(c.yRes) + ", " +
                       std::to_string(c.xRes) + "), }";
    // Magic, version 1.0, header length; the whole header padded with spaces
    // to a multiple of 64 bytes and ended by a newline.
    const std::size_t fixed = 10;
    // One place is left for the newline. A dict of 63 characters gives (10 + 63) % 64 = 9, so 54
    // spaces are added; with the newline that makes 118, and 10 + 118 = 128.
    dict.append(63 - (fixed + dict.size()) % 64, ' ');
    dict += '\n';
    std::string header = "\x93NUMPY";
    header += '\x01';
    // Added as a single character, since a zero byte inside a string literal would end it and add
    // nothing.
    header += '\x00';
    // The header length is two bytes, low byte first: 118 is stored as 0x76, 0x00.
    header += static_cast<char>(dict.size() & 0xFF);
    header += static_cast<char>(dict.size() >> 8);
    header += dict;
    const std::size_t bytes = static_cast<std::size_t>(c.xRes) * c.yRes * (c.dataFormat & 0xF);
    if (bytes != 0 && c.data == nullptr) throw std::runtime_error(path + ": channel without data");
    writeWhole(path, header, c.data, bytes);
}

std::size_t writePointCloudPcd(const std::string& path, const ChannelView& x, const ChannelView& y,
                               const ChannelView& z, const ChannelView* amplitude) {
    const std::vector<double> xs = channelValues(x), ys = channelValues(y), zs = channelValues(z);
    std::vector<double> as;
    // Amplitudes of another resolution cannot be matched to the points by index, so the file is
    // then written without intensity.
    if (amplitude != nullptr && amplitude->xRes == x.xRes && amplitude->yRes == x.yRes) as = channelValues(*amplitude);
    // The count comes from x alone and also indexes y and z, so the three channels must have the
    // same size.
    const std::size_t n = xs.size();
    std::vector<uint8_t> body;
    body.reserve(n * (as.empty() ? 12 : 16));
    std::size_t measured = 0;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (std::size_t i = 0; i < n; ++i) {
        const bool finite = std::isfinite(xs[i]) && std::isfinite(ys[i]) && std::isfinite(zs[i]);
        // One zero coordinate is still a point: (0, 0, 1.5) lies on the optical axis. Pixels
        // without a measurement are kept as NaN so that the body still holds WIDTH x HEIGHT
        // points.
        const bool point = finite && !(xs[i] == 0 && ys[i] == 0 && zs[i] == 0);
        appendFloat(body, point ? static_cast<float>(xs[i]) : nan);
        appendFloat(body, point ? static_cast<float>(ys[i]) : nan);
        appendFloat(body, point ? static_cast<float>(zs[i]) : nan);
        if (!as.empty()) appendFloat(body, static_cast<float>(as[i]));
        measured += point ? 1 : 0;
    }
    const bool withIntensity = !as.empty();
    const std::string header = std::string("# .PCD v0.7 - Point Cloud Data file format\nVERSION 0.7\n") +
                               (withIntensity ? "FIELDS x y z intensity\nSIZE 4 4 4 4\nTYPE F F F F\nCOUNT 1 1 1 1\n"
                                              : "FIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\n") +
                               "WIDTH " + std::to_string(x.xRes) + "\nHEIGHT " + std::to_string(x.yRes) +
                               "\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS " + std::to_string(n) + "\nDATA binary\n";
    writeWhole(path, header, body.data(), body.size());
    return measured;
}

} // namespace vyo::tool
