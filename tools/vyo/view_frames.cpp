/*
 * Packs a frame's channels into one block of bytes and reads such a block back. The block is a
 * header, then a table with one fixed-size entry per channel, then the channel data, each starting
 * at a multiple of 8. Encoding works out the size first and then fills the block; decoding checks
 * sizes and offsets and returns views into its input instead of copies, so the input must outlive
 * the message.
 */
#include "view_frames.h"

#include <bit>
#include <cstring>

namespace vyo::tool {

// The arrays go out as the library holds them; every host the tool is built
// for is little-endian, which the page relies on.
static_assert(std::endian::native == std::endian::little, "the frame message carries host arrays as little-endian");

namespace {

constexpr char magic[4] = {'V', 'Y', 'O', 'F'};

// Rounds up to a multiple of 8: 41 becomes 48, and 48 stays 48.
std::size_t align8(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

template <typename T>
void put(std::vector<uint8_t>& out, std::size_t at, T value) {
    // A byte copy works at any offset, aligned or not; the caller must keep the value inside the
    // buffer, as nothing is checked here.
    std::memcpy(out.data() + at, &value, sizeof value);
}

template <typename T>
T get(const std::vector<uint8_t>& in, std::size_t at) {
    T value;
    std::memcpy(&value, in.data() + at, sizeof value);
    return value;
}

// The low four bits of the format count the bytes per value: 640 x 480 with 4 there gives 1228800.
std::size_t dataBytes(const VYO_Channel& c) { return std::size_t{c.xRes} * c.yRes * (c.dataFormat & 0xFu); }

} // namespace

std::vector<uint8_t> encodeFrameMessage(const VYO_Frame& frame, uint32_t sequence, uint16_t flags) {
    const uint16_t count = frame.channels != nullptr ? frame.channelCount : 0;
    std::size_t size = align8(frameMessageHeaderSize + std::size_t{count} * frameMessageChannelSize);
    // Must advance exactly as the writing loop below does, or the copies there could run past the
    // buffer.
    for (uint16_t i = 0; i < count; ++i) {
        if (frame.channels[i] != nullptr) size = align8(size + dataBytes(*frame.channels[i]));
    }
    std::vector<uint8_t> out(size, 0);
    std::memcpy(out.data(), magic, 4);
    put<uint16_t>(out, 4, 1);
    put<uint16_t>(out, 6, frameMessageHeaderSize);
    put<uint32_t>(out, 8, frame.frameCounter);
    put<uint32_t>(out, 12, frame.timeStamp);
    const VYO_Channel* first = count > 0 ? frame.channels[0] : nullptr;
    put<uint16_t>(out, 16, first != nullptr ? first->xRes : 0);
    put<uint16_t>(out, 18, first != nullptr ? first->yRes : 0);
    put<uint16_t>(out, 20, count);
    put<uint16_t>(out, 22, flags);
    put<uint32_t>(out, 24, sequence);
    std::size_t data = align8(frameMessageHeaderSize + std::size_t{count} * frameMessageChannelSize);
    for (uint16_t i = 0; i < count; ++i) {
        const std::size_t at = frameMessageHeaderSize + std::size_t{i} * frameMessageChannelSize;
        const VYO_Channel* c = frame.channels[i];
        if (c == nullptr) continue; // an all-zero entry: id 0, no data
        const std::size_t bytes = dataBytes(*c);
        put<uint32_t>(out, at, static_cast<uint32_t>(c->id));
        put<uint32_t>(out, at + 4, c->dataFormat);
        put<uint32_t>(out, at + 8, c->unit);
        put<uint16_t>(out, at + 12, c->xRes);
        put<uint16_t>(out, at + 14, c->yRes);
        put<uint32_t>(out, at + 16, static_cast<uint32_t>(data));
        put<uint32_t>(out, at + 20, static_cast<uint32_t>(bytes));
        // A channel without a data pointer keeps its declared length and its zero bytes, so the
        // message still decodes.
        if (bytes > 0 && c->data != nullptr) std::memcpy(out.data() + data, c->data, bytes);
        data = align8(data + bytes);
    }
    return out;
}

std::optional<ChannelView> FrameMessage::channel(uint32_t id) const {
    // The first match wins if an id occurs twice.
    for (const auto& c : channels) {
        if (c.id == id) return c.view;
    }
    return std::nullopt;
}

std::optional<FrameMessage> decodeFrameMessage(const std::vector<uint8_t>& in) {
    // The size is tested first, so the header reads below stay inside the input.
    if (in.size() < frameMessageHeaderSize || std::memcmp(in.data(), magic, 4) != 0) return std::nullopt;
    if (get<uint16_t>(in, 4) != 1 || get<uint16_t>(in, 6) != frameMessageHeaderSize) return std::nullopt;
    FrameMessage m;
    m.frameCounter = get<uint32_t>(in, 8);
    m.timeStamp = get<uint32_t>(in, 12);
    m.width = get<uint16_t>(in, 16);
    m.height = get<uint16_t>(in, 18);
    const uint16_t count = get<uint16_t>(in, 20);
    m.flags = get<uint16_t>(in, 22);
    m.sequence = get<uint32_t>(in, 24);
    if (frameMessageHeaderSize + std::size_t{count} * frameMessageChannelSize > in.size()) return std::nullopt;
    for (uint16_t i = 0; i < count; ++i) {
        const std::size_t at = frameMessageHeaderSize + std::size_t{i} * frameMessageChannelSize;
        FrameMessageChannel c;
        c.id = get<uint32_t>(in, at);
        c.view.dataFormat = get<uint32_t>(in, at + 4);
        c.view.unit = get<uint32_t>(in, at + 8);
        c.view.xRes = get<uint16_t>(in, at + 12);
        c.view.yRes = get<uint16_t>(in, at + 14);
        const std::size_t offset = get<uint32_t>(in, at + 16), length = get<uint32_t>(in, at + 20);
        const std::size_t expected = std::size_t{c.view.xRes} * c.view.yRes * (c.view.dataFormat & 0xFu);
        // Testing the offset before subtracting keeps the difference from wrapping. With 100
        // bytes, offset 96 and length 8 fail, as only 4 remain; the all-zero entry of a null
        // channel passes.
        if (length != expected || offset % 8 != 0 || offset > in.size() || length > in.size() - offset) {
            return std::nullopt;
        }
        c.view.data = in.data() + offset;
        m.channels.push_back(c);
    }
    return m;
}

} // namespace vyo::tool
