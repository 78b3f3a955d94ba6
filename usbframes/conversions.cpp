#include "conversions.h"

#include "filter_math.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

namespace vyo {

namespace {

using V8u16 = uint16_t __attribute__((vector_size(16)));
using V8u32 = uint32_t __attribute__((vector_size(32)));
using V8f = float __attribute__((vector_size(32)));
constexpr int lanes = 8;
static_assert(imageColumns % lanes == 0);

// Codes of output columns c to c + 7 of a camera row (stored last column
// first): eight stored codes, reversed.
[[gnu::always_inline]] inline V8u16 codes8(const uint8_t* row, int c) {
    V8u16 v;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&v, row + 2 * (imageColumns - lanes - c), sizeof v);
    } else {
        for (int k = 0; k < lanes; ++k) v[k] = loadLe16(row + 2 * (imageColumns - lanes - c + k));
    }
#if defined(__clang__) // the fuzz build
    return __builtin_shufflevector(v, v, 7, 6, 5, 4, 3, 2, 1, 0);
#else
    return __builtin_shuffle(v, V8u16{7, 6, 5, 4, 3, 2, 1, 0});
#endif
}

// Visits the pixels eight at a time in the library's order: op(p, codes of p..p+7).
template <class Op>
[[gnu::always_inline]] inline void forEachCode8(const uint8_t* image, Op op) {
    for (int r = 0; r < imageRows; ++r) {
        const uint8_t* row = image + std::size_t(r) * imageColumns * 2;
        const std::size_t base = std::size_t(r) * imageColumns;
        for (int c = 0; c < imageColumns; c += lanes) op(base + c, codes8(row, c));
    }
}

[[gnu::always_inline]] inline V8f load8(const float* p) {
    V8f v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
[[gnu::always_inline]] inline void store8(void* p, const auto& v) { std::memcpy(p, &v, sizeof v); }

VYO_VECTOR_CLONES void scaleCodes(const uint8_t* image, float scale, float* out) {
    forEachCode8(image, [&](std::size_t p, V8u16 codes) { store8(out + p, __builtin_convertvector(codes, V8f) * scale); });
}

VYO_VECTOR_CLONES void widenCodesToFloat(const uint8_t* image, float* out) {
    forEachCode8(image, [&](std::size_t p, V8u16 codes) { store8(out + p, __builtin_convertvector(codes, V8f)); });
}

VYO_VECTOR_CLONES void widenCodesToWords(const uint8_t* image, uint32_t* out) {
    forEachCode8(image, [&](std::size_t p, V8u16 codes) { store8(out + p, __builtin_convertvector(codes, V8u32)); });
}

VYO_VECTOR_CLONES void copyCodes(const uint8_t* image, uint16_t* out) {
    forEachCode8(image, [&](std::size_t p, V8u16 codes) { store8(out + p, codes); });
}

// X = d·dx, Y = d·dy, Z = zf·(d·dz), from distances d.
VYO_VECTOR_CLONES void coordinatesOf(const float* d, const DirectionArrays& dir, const float* zf, float* x, float* y,
                                     float* z) {
    for (std::size_t p = 0; p < pixelCount; p += lanes) {
        const V8f dv = load8(d + p);
        store8(x + p, dv * load8(dir.x + p));
        store8(y + p, dv * load8(dir.y + p));
        const V8f zv = dv * load8(dir.z + p);
        store8(z + p, zf != nullptr ? load8(zf + p) * zv : zv);
    }
}

// The same straight from the codes, when no filter stands between.
VYO_VECTOR_CLONES void coordinatesOfCodes(const uint8_t* image, float scale, const DirectionArrays& dir,
                                          const float* zf, float* x, float* y, float* z) {
    forEachCode8(image, [&](std::size_t p, V8u16 codes) {
        const V8f dv = __builtin_convertvector(codes, V8f) * scale;
        store8(x + p, dv * load8(dir.x + p));
        store8(y + p, dv * load8(dir.y + p));
        const V8f zv = dv * load8(dir.z + p);
        store8(z + p, zf != nullptr ? load8(zf + p) * zv : zv);
    });
}

bool ensureSize(std::vector<float>& v) {
    try {
        if (v.size() < pixelCount) v.resize(pixelCount);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

} // namespace

void ConversionWorkspace::FreeBlock::operator()(void* p) const noexcept { std::free(p); }

void ConversionWorkspace::keepBelow(const VYO_Frame& frame) noexcept {
    uintptr_t highest = 0;
    for (unsigned i = 0; i < frame.channelCount; ++i)
        highest = std::max(highest, reinterpret_cast<uintptr_t>(frame.channels[i]->data));
    if (heapPin && reinterpret_cast<uintptr_t>(heapPin.get()) > highest) return;
    // Sizes beyond the allocator's small-block caches are cut from the top of
    // the heap unless a free block of that size lies lower; try a few.
    for (std::size_t size : {std::size_t{4096}, std::size_t{16384}, std::size_t{65536}}) {
        std::unique_ptr<void, FreeBlock> pin(std::malloc(size));
        if (pin && reinterpret_cast<uintptr_t>(pin.get()) > highest) {
            heapPin = std::move(pin);
            return;
        }
    }
}

int findBlock(RawBytes raw, uint32_t code) {
    const std::size_t blocks = rawBlockCount(raw.size());
    if (blocks != 3 && blocks != 4) return -1;
    for (std::size_t b = 0; b < blocks; ++b)
        if (blockWord(raw, b, rawWordContentCode) == code) return static_cast<int>(b);
    return -1;
}

float distanceScale(uint32_t modulationFrequency) {
    if (modulationFrequency == 0) return 0.0f;
    return (halfSpeedOfLight / static_cast<float>(modulationFrequency)) / fullScaleCode;
}

bool convertDistances(RawBytes raw, float* out, DistanceFilterSettings filter, ConversionWorkspace& ws, int& block) {
    block = findBlock(raw, contentDistance);
    if (block < 0) return false;
    const uint32_t frequency = blockWord(raw, std::size_t(block), rawWordModulationFrequency);
    if (frequency == 0) return false;
    const float scale = distanceScale(frequency);
    scaleCodes(blockImage(raw, std::size_t(block)), scale, out);
    if (filter.enabled != 0) {
        if (!ensureSize(ws.filterCopy)) return false;
        std::memcpy(ws.filterCopy.data(), out, pixelCount * sizeof(float));
        // The filter's own failures leave the unfiltered distances in out.
        (void)bilateralFilter(ws.filterCopy.data(), out, imageRows, imageColumns, filterSigmaSpatial,
                              filterSigmaRange, filter.windowSize, filterTolerance, ws.filter);
    }
    return true;
}

bool convertAmplitudes(RawBytes raw, float* out, int& block) {
    block = findBlock(raw, contentAmplitude);
    if (block < 0) return false;
    widenCodesToFloat(blockImage(raw, std::size_t(block)), out);
    return true;
}

bool convertFlags(RawBytes raw, uint32_t* out, int& block) {
    block = findBlock(raw, contentFlags);
    if (block < 0) return false;
    widenCodesToWords(blockImage(raw, std::size_t(block)), out);
    return true;
}

bool copyPhaseImage(RawBytes raw, std::size_t blockIndex, uint16_t* out) {
    if (blockIndex >= maxRawBlocks || raw.size() < (blockIndex + 1) * rawBlockBytes) return false;
    if (blockWord(raw, blockIndex, rawWordContentCode) != contentPhase) return false;
    copyCodes(blockImage(raw, blockIndex), out);
    return true;
}

bool copyFirstBlockImage(RawBytes raw, uint16_t* out) {
    if (raw.size() < rawBlockBytes || blockWord(raw, 0, rawWordContentCode) != contentImage16) return false;
    copyCodes(blockImage(raw, 0), out);
    return true;
}

bool computeCoordinates(RawBytes raw, const DirectionArrays& directions, DistanceFilterSettings filter,
                        ConversionWorkspace& ws, float* x, float* y, float* z, int& block, const float* zFactors) {
    if (filter.enabled == 0) {
        block = findBlock(raw, contentDistance);
        if (block < 0) return false;
        const uint32_t frequency = blockWord(raw, std::size_t(block), rawWordModulationFrequency);
        if (frequency == 0) return false;
        coordinatesOfCodes(blockImage(raw, std::size_t(block)), distanceScale(frequency), directions, zFactors, x, y,
                           z);
        return true;
    }
    if (!ensureSize(ws.distances)) return false;
    float* d = ws.distances.data();
    if (!convertDistances(raw, d, filter, ws, block)) return false;
    coordinatesOf(d, directions, zFactors, x, y, z);
    return true;
}

} // namespace vyo
