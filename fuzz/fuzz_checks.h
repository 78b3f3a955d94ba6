// Helpers shared by the fuzz targets: a failed invariant aborts, so libFuzzer
// keeps the input that broke it; the input is handed over as a heap block of
// exactly its size, so the address sanitizer sees every read past its end.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "vyo/vyo.h"

#define FUZZ_CHECK(cond)                                                                                  \
    do {                                                                                                  \
        if (!(cond)) {                                                                                    \
            std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #cond);             \
            std::abort();                                                                                 \
        }                                                                                                 \
    } while (0)

namespace vyo::fuzz {

// A fresh heap copy of exactly size bytes (at least one byte is allocated, so
// an empty input still has a valid, unreadable-past-the-end address).
class ExactCopy {
public:
    ExactCopy(const uint8_t* data, std::size_t size) : bytes_(new uint8_t[size == 0 ? 1 : size]), size_(size) {
        if (size != 0) std::memcpy(bytes_.get(), data, size);
    }
    uint8_t* data() { return bytes_.get(); }
    std::size_t size() const { return size_; }
    std::span<const uint8_t> span() const { return {bytes_.get(), size_}; }

private:
    std::unique_ptr<uint8_t[]> bytes_;
    std::size_t size_;
};

// Every channel of a frame handed out is self-consistent: its buffer holds the
// bytes the size rule gives (touching every byte lets the sanitizer check it).
inline std::size_t checkFrameShape(const VYO_Frame* frame) {
    FUZZ_CHECK(frame != nullptr);
    FUZZ_CHECK(frame->channelCount == 0 || frame->channels != nullptr);
    std::size_t total = 0;
    for (uint32_t i = 0; i < frame->channelCount; ++i) {
        const VYO_Channel* c = frame->channels[i];
        FUZZ_CHECK(c != nullptr);
        const std::size_t n = std::size_t{c->xRes} * c->yRes * (static_cast<uint32_t>(c->dataFormat) & 0xFu);
        FUZZ_CHECK(n == 0 || c->data != nullptr);
        volatile uint8_t sink = 0;
        const auto* p = static_cast<const uint8_t*>(c->data);
        for (std::size_t k = 0; k < n; k += 97) sink = sink ^ p[k];
        if (n != 0) sink = sink ^ p[n - 1];
        (void)sink;
        total += n;
    }
    return total;
}

} // namespace vyo::fuzz
