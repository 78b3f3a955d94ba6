/*
 * Turns frame channels into PNG pictures and PLY point clouds. Channel pixels first become
 * row-major doubles, so the code that paints pictures or collects points need not know the pixel
 * format; the 16-bit grey writer takes ready values instead. Pictures are painted into a byte
 * buffer and passed as row pointers to one encoder, so that buffer must outlive the call. Both
 * kinds of file are built in memory before the path is opened: an unreadable channel or a failed
 * compression leaves an existing file as it was. Failures are thrown as std::runtime_error.
 */
#include "image_output.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace vyo::tool {

namespace {

// The result of fclose is dropped here, so a writer must flush and check the stream itself before
// the File goes out of scope. unique_ptr does not call this for a null pointer, as after a failed
// fopen.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Mode "wb" empties an existing file at once, so callers open only when their data is complete.
File openForWriting(const std::string& path) {
    File f(std::fopen(path.c_str(), "wb"));
    if (!f) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    return f;
}

// Only millimetres are converted: 1500 becomes 1.5. Other units, amplitudes included, pass through
// with factor 1.
double unitScale(VYO_Unit unit) { return unit == VYO_UnitMillimeter ? 0.001 : 1.0; }

struct Rgb {
    uint8_t r, g, b;
};

// Near to far: deep blue, cyan, green, yellow, red; a perceptually ordered
// ramp that keeps neighbouring depths distinguishable.
Rgb depthColour(double t) {
    static constexpr std::array<std::array<double, 3>, 6> stops{{
        {0.19, 0.07, 0.47},
        {0.10, 0.40, 0.90},
        {0.10, 0.80, 0.80},
        {0.35, 0.85, 0.25},
        {0.98, 0.80, 0.15},
        {0.80, 0.10, 0.10},
    }};
    // Six stops make five segments, so t now runs from 0 to 5. For 0.5 it is 2.5: halfway between
    // stops 2 and 3, which gives the colour 57, 210, 134.
    t = std::clamp(t, 0.0, 1.0) * (stops.size() - 1);
    // The cap at segment 4 keeps stops[i + 1] inside the table when t is exactly 5; f is then 1
    // and the result is the last stop.
    const std::size_t i = std::min<std::size_t>(static_cast<std::size_t>(t), stops.size() - 2);
    const double f = t - static_cast<double>(i);
    auto mix = [&](int c) {
        return static_cast<uint8_t>(std::lround(255.0 * (stops[i][c] * (1 - f) + stops[i + 1][c] * f)));
    };
    return {mix(0), mix(1), mix(2)};
}

// 5 x 7 glyphs for the scale labels: one byte per row, bit 4 the left column.
const std::array<uint8_t, 7>* glyph(char c) {
    static const std::array<uint8_t, 7> digits[10] = {
        {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}, {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},
        {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}, {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},
        {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}, {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},
        {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
        {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}, {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},
    };
    static const std::array<uint8_t, 7> dot{0, 0, 0, 0, 0, 0x0C, 0x0C};
    static const std::array<uint8_t, 7> minus{0, 0, 0, 0x1F, 0, 0, 0};
    static const std::array<uint8_t, 7> m{0, 0, 0x1A, 0x15, 0x15, 0x15, 0x15};
    if (c >= '0' && c <= '9') return &digits[c - '0'];
    if (c == '.') return &dot;
    if (c == '-') return &minus;
    if (c == 'm') return &m;
    // Callers must expect null for a character without a glyph; text() leaves a blank cell for it.
    return nullptr;
}

// An RGB picture in memory, 3 bytes a pixel, rows from top to bottom without padding. The buffer
// keeps its size after construction, so pointers from row() hold as long as the canvas lives.
class Canvas {
public:
    Canvas(int width, int height, Rgb fill) : w_(width), h_(height), px_(static_cast<std::size_t>(width) * height * 3) {
        for (int y = 0; y < h_; ++y)
            for (int x = 0; x < w_; ++x) set(x, y, fill);
    }
    int width() const { return w_; }
    int height() const { return h_; }
    void set(int x, int y, Rgb c) {
        // Pixels outside are dropped, so text may run over an edge without writing past the
        // buffer.
        if (x < 0 || y < 0 || x >= w_ || y >= h_) return;
        uint8_t* p = &px_[(static_cast<std::size_t>(y) * w_ + x) * 3];
        p[0] = c.r;
        p[1] = c.g;
        p[2] = c.b;
    }
    // Text of `scale`-times enlarged glyphs, its left edge at x.
    void text(int x, int y, const std::string& s, int scale, Rgb c) {
        for (char ch : s) {
            if (const auto* g = glyph(ch)) {
                for (int row = 0; row < 7; ++row)
                    for (int col = 0; col < 5; ++col)
                        if ((*g)[row] & (0x10 >> col))
                            for (int dy = 0; dy < scale; ++dy)
                                for (int dx = 0; dx < scale; ++dx) set(x + col * scale + dx, y + row * scale + dy, c);
            }
            // Five columns and one blank one, each scale pixels wide; characters without a glyph
            // advance too.
            x += 6 * scale;
        }
    }
    // The blank column after the last character is not counted: "1.25m" at scale 2 is 5 * 12 - 2 =
    // 58 pixels.
    static int textWidth(const std::string& s, int scale) { return static_cast<int>(s.size()) * 6 * scale - scale; }
    const uint8_t* row(int y) const { return &px_[static_cast<std::size_t>(y) * w_ * 3]; }

private:
    int w_, h_;
    std::vector<uint8_t> px_;
};

void putBe32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// One chunk: length, type, data, CRC-32 of type and data.
void putChunk(std::vector<uint8_t>& out, const char (&type)[5], const uint8_t* data, std::size_t length) {
    putBe32(out, static_cast<uint32_t>(length));
    // The CRC starts at the type and leaves out the length, so this position is taken after the
    // length is written.
    const std::size_t typeAt = out.size();
    // The array's fifth char is the terminating zero of the literal and must not enter the file.
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data, data + length);
    putBe32(out, static_cast<uint32_t>(crc32(0, out.data() + typeAt, static_cast<uInt>(4 + length))));
}

// 8-bit grey or RGB, or 16-bit grey, not interlaced; each row filtered with
// "up" (the difference to the row above, byte by byte), which suits these
// smooth pictures, and the whole deflated by zlib as one IDAT chunk.
void writePng(const std::string& path, int width, int height, bool colour, const std::vector<const uint8_t*>& rows,
              int bitDepth = 8) {
    const std::size_t rowBytes = static_cast<std::size_t>(width) * (colour ? 3 : 1) * (bitDepth / 8);
    std::vector<uint8_t> filtered;
    filtered.reserve((rowBytes + 1) * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) {
        filtered.push_back(2); // "up"
        const uint8_t* r = rows[static_cast<std::size_t>(y)];
        const uint8_t* above = y > 0 ? rows[static_cast<std::size_t>(y) - 1] : nullptr;
        // The difference wraps modulo 256, which the decoder undoes: 5 below 250 is stored as 11,
        // and 250 + 11 wraps back to 5. The first row has zeros above it and is stored unchanged.
        for (std::size_t i = 0; i < rowBytes; ++i)
            filtered.push_back(static_cast<uint8_t>(r[i] - (above != nullptr ? above[i] : 0)));
    }
    // Goes in as the room available and comes back from compress2 as the bytes used; the IDAT
    // chunk must take this length, not packed.size().
    uLongf packedLength = compressBound(static_cast<uLong>(filtered.size()));
    std::vector<uint8_t> packed(packedLength);
    if (compress2(packed.data(), &packedLength, filtered.data(), static_cast<uLong>(filtered.size()),
                  Z_DEFAULT_COMPRESSION) != Z_OK)
        throw std::runtime_error("cannot write " + path + ": PNG encoding failed");

    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> header;
    putBe32(header, static_cast<uint32_t>(width));
    putBe32(header, static_cast<uint32_t>(height));
    // Bit depth, colour type (2 RGB, 0 grey), then the standard compression, the standard filter
    // set and no interlacing.
    header.insert(header.end(), {static_cast<uint8_t>(bitDepth), static_cast<uint8_t>(colour ? 2 : 0), 0, 0, 0});
    putChunk(png, "IHDR", header.data(), header.size());
    putChunk(png, "IDAT", packed.data(), packedLength);
    putChunk(png, "IEND", nullptr, 0);

    File f = openForWriting(path);
    // Buffered data may fail only when it reaches the disk, so the flush belongs to the check.
    if (std::fwrite(png.data(), 1, png.size(), f.get()) != png.size() || std::fflush(f.get()) != 0 ||
        std::ferror(f.get()))
        throw std::runtime_error("cannot write " + path);
}

// Small sensors are enlarged so the picture is comfortable to look at.
int enlargement(uint16_t xRes) { return std::max(1, 640 / std::max<int>(1, xRes)); }

// Takes its own copy because nth_element reorders it. The rank is rounded down: of 10 values, p =
// 0.98 gives 8.82 and so index 8, the second largest. No values give 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0.0;
    const auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
}

// A span below half a metre gets millimetre digits, so that the labels of a narrow range still
// differ. The text uses only characters that glyph() can draw.
std::string metres(double v, double span) {
    char buf[32];
    std::snprintf(buf, sizeof buf, span < 0.5 ? "%.3fm" : "%.2fm", v);
    return buf;
}

// Pixels of type T (in the host's byte order, as the libraries hand them
// out), unaligned, times scale.
template <class T>
void readPixels(const uint8_t* bytes, double scale, std::vector<double>& out) {
    // The count comes from out, which the caller sizes beforehand; bytes must hold that many
    // pixels. memcpy is what permits unaligned input.
    for (std::size_t i = 0; i < out.size(); ++i) {
        T v;
        std::memcpy(&v, bytes + sizeof(T) * i, sizeof v);
        out[i] = static_cast<double>(v) * scale;
    }
}

} // namespace

std::vector<double> channelValues(const ChannelView& c) {
    const std::size_t n = static_cast<std::size_t>(c.xRes) * c.yRes;
    std::vector<double> out(n);
    // An empty channel returns before the null check, so it may come without data.
    if (n == 0) return out;
    if (c.data == nullptr) throw std::runtime_error("channel without data");
    const double scale = unitScale(c.unit);
    const auto* bytes = static_cast<const uint8_t*>(c.data);
    switch (c.dataFormat) {
    case VYO_DataFormatUInt16:
    case VYO_DataFormatAux0x42: readPixels<uint16_t>(bytes, scale, out); break;
    case VYO_DataFormatSInt16: readPixels<int16_t>(bytes, scale, out); break;
    case VYO_DataFormatUInt32: readPixels<uint32_t>(bytes, scale, out); break;
    case VYO_DataFormatFloat32: readPixels<float>(bytes, scale, out); break;
    default: throw std::runtime_error("unreadable pixel format " + std::to_string(c.dataFormat));
    }
    return out;
}

void writeDistancePng(const std::string& path, const ChannelView& distances) {
    const std::vector<double> v = channelValues(distances);
    std::vector<double> valid;
    for (double d : v)
        if (std::isfinite(d) && d > 0) valid.push_back(d);
    // Cutting 2 % at either end keeps a few stray pixels from squeezing the rest into a sliver of
    // the ramp; values beyond the limits take the end colours.
    double lo = percentile(valid, 0.02), hi = percentile(valid, 0.98);
    // One single distance, or no valid pixel at all, would make the division below 0 / 0. With no
    // valid pixel the bar reads 0.000m to 0.100m.
    if (!(hi > lo)) hi = lo + 0.1;

    const int s = enlargement(distances.xRes);
    const int w = distances.xRes * s, h = distances.yRes * s;
    const int margin = 8, barH = 14, font = 2, labelH = 7 * font;
    // An enlarged picture is always wider than 320 pixels, so the minimum of 200 matters only for
    // a channel without columns. Below the picture come 48 rows for bar, labels and margins.
    Canvas canvas(std::max(w, 200), h + margin + barH + 4 + labelH + margin, Rgb{24, 24, 24});
    for (int y = 0; y < distances.yRes; ++y)
        for (int x = 0; x < distances.xRes; ++x) {
            const double d = v[static_cast<std::size_t>(y) * distances.xRes + x];
            // Black is not on the ramp, so pixels without a measurement stay distinct from near
            // ones.
            const Rgb c = (std::isfinite(d) && d > 0) ? depthColour((d - lo) / (hi - lo)) : Rgb{0, 0, 0};
            for (int dy = 0; dy < s; ++dy)
                for (int dx = 0; dx < s; ++dx) canvas.set(x * s + dx, y * s + dy, c);
        }
    // The scale bar: the colour ramp with its end and middle values in metres.
    const int barX = margin, barW = canvas.width() - 2 * margin, barY = h + margin;
    for (int x = 0; x < barW; ++x) {
        // Dividing by barW - 1 lets the last column reach 1, the colour of the right-hand label.
        const Rgb c = depthColour(static_cast<double>(x) / std::max(1, barW - 1));
        for (int y = 0; y < barH; ++y) canvas.set(barX + x, barY + y, c);
    }
    const Rgb white{235, 235, 235};
    const int labelY = barY + barH + 4;
    const std::string l0 = metres(lo, hi - lo), l1 = metres((lo + hi) / 2, hi - lo), l2 = metres(hi, hi - lo);
    canvas.text(barX, labelY, l0, font, white);
    canvas.text(barX + barW / 2 - Canvas::textWidth(l1, font) / 2, labelY, l1, font, white);
    canvas.text(barX + barW - Canvas::textWidth(l2, font), labelY, l2, font, white);

    std::vector<const uint8_t*> rows;
    for (int y = 0; y < canvas.height(); ++y) rows.push_back(canvas.row(y));
    writePng(path, canvas.width(), canvas.height(), true, rows);
}

void writeAmplitudePng(const std::string& path, const ChannelView& amplitudes) {
    const std::vector<double> v = channelValues(amplitudes);
    std::vector<double> valid;
    for (double a : v)
        if (std::isfinite(a)) valid.push_back(a);
    const double lo = percentile(valid, 0.01);
    double hi = percentile(valid, 0.99);
    // A uniform picture comes out black, since each value then equals lo.
    if (!(hi > lo)) hi = lo + 1;
    const int s = enlargement(amplitudes.xRes);
    const int w = amplitudes.xRes * s, h = amplitudes.yRes * s;
    std::vector<uint8_t> px(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Integer division repeats each source pixel s times in both directions: with s = 4,
            // columns 0 to 3 read pixel 0.
            const double a = v[static_cast<std::size_t>(y / s) * amplitudes.xRes + x / s];
            // A square-root curve shows dim surfaces without burning out bright ones.
            const double t = std::isfinite(a) ? std::sqrt(std::clamp((a - lo) / (hi - lo), 0.0, 1.0)) : 0.0;
            // A value a quarter of the way from lo to hi has the root 0.5 and becomes grey 128.
            px[static_cast<std::size_t>(y) * w + x] = static_cast<uint8_t>(std::lround(255.0 * t));
        }
    std::vector<const uint8_t*> rows;
    for (int y = 0; y < h; ++y) rows.push_back(&px[static_cast<std::size_t>(y) * w]);
    writePng(path, w, h, false, rows);
}

void writeGrey16Png(const std::string& path, uint16_t width, uint16_t height, const std::vector<uint16_t>& values) {
    const std::size_t n = static_cast<std::size_t>(width) * height;
    // The row pointers below rely on this count; a shorter vector would be read past its end.
    if (values.size() != n) throw std::runtime_error("cannot write " + path + ": wrong number of values");
    // PNG keeps 16-bit samples most significant byte first.
    std::vector<uint8_t> bytes(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        bytes[2 * i] = static_cast<uint8_t>(values[i] >> 8);
        bytes[2 * i + 1] = static_cast<uint8_t>(values[i] & 0xFF);
    }
    std::vector<const uint8_t*> rows;
    for (std::size_t y = 0; y < height; ++y) rows.push_back(&bytes[2 * y * width]);
    writePng(path, width, height, false, rows, 16);
}

std::size_t writePointCloudPly(const std::string& path, const ChannelView& x, const ChannelView& y,
                               const ChannelView& z, const ChannelView* amplitude) {
    const std::vector<double> xs = channelValues(x), ys = channelValues(y), zs = channelValues(z);
    std::vector<double> as;
    // Amplitudes of another size are left out without an error, as they could not be matched to
    // points by index.
    if (amplitude != nullptr && amplitude->xRes == x.xRes && amplitude->yRes == x.yRes) as = channelValues(*amplitude);
    std::vector<uint8_t> body;
    body.reserve(xs.size() * (as.empty() ? 12 : 16));
    std::size_t count = 0;
    // Shifting the bits out low byte first gives little-endian floats on any host, as the header
    // promises: 1.0 is written 00 00 80 3F.
    auto put = [&](double d) {
        const auto f = static_cast<float>(d);
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        for (int i = 0; i < 4; ++i) body.push_back(static_cast<uint8_t>(bits >> (8 * i)));
    };
    for (std::size_t i = 0; i < xs.size() && i < ys.size() && i < zs.size(); ++i) {
        const bool finite = std::isfinite(xs[i]) && std::isfinite(ys[i]) && std::isfinite(zs[i]);
        // Only all three zeros mean no measurement; a point on the optical axis, with x and y
        // zero, is kept.
        if (!finite || (xs[i] == 0 && ys[i] == 0 && zs[i] == 0)) continue;
        put(xs[i]);
        put(ys[i]);
        put(zs[i]);
        // The order of these calls must match the order of the properties in the header.
        if (!as.empty()) put(as[i]);
        ++count;
    }
    File f = openForWriting(path);
    const std::string header = "ply\nformat binary_little_endian 1.0\ncomment X/Y/Z in metres, written by vyo\n"
                               "element vertex " +
                               std::to_string(count) + "\nproperty float x\nproperty float y\nproperty float z\n" +
                               (as.empty() ? "" : "property float amplitude\n") + "end_header\n";
    // With no points left the file is still written, as a header with a count of 0.
    if (std::fwrite(header.data(), 1, header.size(), f.get()) != header.size() ||
        std::fwrite(body.data(), 1, body.size(), f.get()) != body.size() || std::fflush(f.get()) != 0) {
        throw std::runtime_error("cannot write " + path);
    }
    return count;
}

} // namespace vyo::tool
