#include "conversions.h"

#include "filter_math.h"
#include "simd.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

// The per-pixel pass is written once over a lane type: GCC vector
// extensions (GCC and clang) or plain scalars (any other compiler, or a build
// that asks for the portable path). Both do the same IEEE operations in the
// same order, so they give the same bits.
#if defined(__GNUC__) && !defined(VYO_SCALAR_CONVERSIONS)
#define VYO_CONVERSION_VECTORS 1
#endif

namespace vyo {

namespace {

#ifdef VYO_CONVERSION_VECTORS
// L pixels at a time. The lane count suits the instruction set the pass is
// built for: 16 with AVX-512, 8 otherwise.
template <int L>
struct Lanes {
    static_assert(L == 8 || L == 16);
    static constexpr int count = L;
    using Codes = std::conditional_t<L == 16, simd::Codes16, simd::Codes8>;
    using Words = std::conditional_t<L == 16, simd::Words16, simd::Words8>;
    using Floats = std::conditional_t<L == 16, simd::Floats16, simd::Floats8>;

    // Codes of output columns c to c + L - 1 of a camera row (stored last
    // column first): the stored codes, reversed.
    [[gnu::always_inline]] static Codes codesAt(const uint8_t* row, int c) {
        const uint8_t* at = row + 2 * (imageColumns - L - c);
        Codes v;
        if constexpr (std::endian::native == std::endian::little) {
            v = simd::load<Codes>(at);
        } else {
            for (int k = 0; k < L; ++k) v[k] = loadLe16(at + 2 * k);
        }
        return reversed(v);
    }
    [[gnu::always_inline]] static Codes reversed(Codes v) {
        if constexpr (L == 16) {
#if defined(__clang__) // the fuzz build
            return __builtin_shufflevector(v, v, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
#else
            return __builtin_shuffle(v, Codes{15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0});
#endif
        } else {
#if defined(__clang__)
            return __builtin_shufflevector(v, v, 7, 6, 5, 4, 3, 2, 1, 0);
#else
            return __builtin_shuffle(v, Codes{7, 6, 5, 4, 3, 2, 1, 0});
#endif
        }
    }
    [[gnu::always_inline]] static Floats toFloats(Codes v) { return __builtin_convertvector(v, Floats); }
    [[gnu::always_inline]] static Words toWords(Codes v) { return __builtin_convertvector(v, Words); }
    [[gnu::always_inline]] static Floats loadFloats(const float* p) { return simd::load<Floats>(p); }
    template <class T, class V>
    [[gnu::always_inline]] static void store(T* p, const V& v) {
        simd::store(p, v);
    }
};
#else
// One pixel at a time, for compilers without vector extensions.
struct ScalarLanes {
    static constexpr int count = 1;
    using Codes = uint16_t;
    using Floats = float;
    static Codes codesAt(const uint8_t* row, int c) { return loadLe16(row + 2 * (imageColumns - 1 - c)); }
    static Floats toFloats(Codes v) { return static_cast<float>(v); }
    static uint32_t toWords(Codes v) { return v; }
    static Floats loadFloats(const float* p) { return *p; }
    template <class T, class V>
    static void store(T* p, const V& v) {
        *p = static_cast<T>(v);
    }
};
#endif

// One pass over the pixels: each source row is read once and each output
// written once, so the frame's channels stream through the cache together.
struct PixelPass {
    const uint8_t* distanceCodes = nullptr; // or
    const float* distances = nullptr;       // already converted (and filtered)
    float scale = 0;
    const uint8_t* amplitudeCodes = nullptr;
    const uint8_t* flagCodes = nullptr;
    const uint8_t* plainCodes = nullptr; // copied as they are
    DirectionArrays directions;
    const float* zFactors = nullptr;
    PixelTargets out;
};

enum : unsigned {
    fromCodes = 1,  // distances from the distance block's codes
    fromFloats = 2, // distances already converted (and filtered)
    writeDistances = 4,
    writeCoordinates = 8,
    writeAmplitudes = 16,
    writeFlags = 32,
    writeCodes = 64,
    anyParts = 1u << 31, // the parts decided pixel by pixel from the pointers
};

// Whether a pass of Parts does `part`; for anyParts, whether its pointer is set.
template <unsigned Parts>
[[gnu::always_inline]] inline bool uses(unsigned part, bool present) {
    if constexpr ((Parts & anyParts) != 0) return present;
    else return (Parts & part) != 0;
}

unsigned partsOf(const PixelPass& k) {
    return (k.distanceCodes != nullptr ? fromCodes : 0u) | (k.distances != nullptr ? fromFloats : 0u) |
           (k.out.distances != nullptr ? writeDistances : 0u) | (k.out.x != nullptr ? writeCoordinates : 0u) |
           (k.amplitudeCodes != nullptr ? writeAmplitudes : 0u) | (k.flagCodes != nullptr ? writeFlags : 0u) |
           (k.plainCodes != nullptr ? writeCodes : 0u);
}

// The loop of one combination of parts: only the pointers it uses are live,
// so they all stay in registers. X = d·dx, Y = d·dy, Z = zf·(d·dz), the
// multiplications in that order.
template <class V, unsigned Parts>
[[gnu::always_inline]] inline void passOf(const PixelPass& k) {
    constexpr int lanes = V::count;
    static_assert(imageColumns % lanes == 0);
    using Floats = typename V::Floats;
    const uint8_t* const distanceCodes = k.distanceCodes;
    const float* const distances = k.distances;
    const float scale = k.scale;
    const uint8_t* const amplitudeCodes = k.amplitudeCodes;
    const uint8_t* const flagCodes = k.flagCodes;
    const uint8_t* const plainCodes = k.plainCodes;
    const float *const dx = k.directions.x, *const dy = k.directions.y, *const dz = k.directions.z;
    const float* const zf = k.zFactors;
    float *const outD = k.out.distances, *const outA = k.out.amplitudes;
    float *const outX = k.out.x, *const outY = k.out.y, *const outZ = k.out.z;
    uint32_t* const outF = k.out.flags;
    uint16_t* const outC = k.out.codes;
    for (int r = 0; r < imageRows; ++r) {
        const std::size_t rowAt = std::size_t(r) * imageColumns;
        const std::size_t rowBytes = rowAt * 2;
        for (int c = 0; c < imageColumns; c += lanes) {
            const std::size_t p = rowAt + std::size_t(c);
            if (uses<Parts>(fromCodes | fromFloats, distances != nullptr || distanceCodes != nullptr)) {
                Floats d;
                if (uses<Parts>(fromFloats, distances != nullptr)) d = V::loadFloats(distances + p);
                else d = V::toFloats(V::codesAt(distanceCodes + rowBytes, c)) * scale;
                if (uses<Parts>(writeDistances, outD != nullptr)) V::store(outD + p, d);
                if (uses<Parts>(writeCoordinates, outX != nullptr)) {
                    V::store(outX + p, d * V::loadFloats(dx + p));
                    V::store(outY + p, d * V::loadFloats(dy + p));
                    const Floats z = d * V::loadFloats(dz + p);
                    V::store(outZ + p, zf != nullptr ? V::loadFloats(zf + p) * z : z);
                }
            }
            if (uses<Parts>(writeAmplitudes, amplitudeCodes != nullptr))
                V::store(outA + p, V::toFloats(V::codesAt(amplitudeCodes + rowBytes, c)));
            if (uses<Parts>(writeFlags, flagCodes != nullptr))
                V::store(outF + p, V::toWords(V::codesAt(flagCodes + rowBytes, c)));
            if (uses<Parts>(writeCodes, plainCodes != nullptr)) V::store(outC + p, V::codesAt(plainCodes + rowBytes, c));
        }
    }
}

template <class V, unsigned... Parts>
[[gnu::always_inline]] inline bool dispatchOver(unsigned parts, const PixelPass& k) {
    return ((parts == Parts ? (passOf<V, Parts>(k), true) : false) || ...);
}

// Every combination the frame modes use has a loop of its own; any other
// takes the loop that tests its pointers.
template <class V>
[[gnu::always_inline]] inline void dispatchPass(const PixelPass& k) {
    constexpr unsigned c = fromCodes, f = fromFloats, d = writeDistances, xyz = writeCoordinates,
                       a = writeAmplitudes, fl = writeFlags;
    if (!dispatchOver<V, c | d, c | d | a, c | d | a | fl, a, fl, a | fl, writeCodes, c | xyz, c | xyz | a,
                      c | xyz | a | fl, f | xyz, f | xyz | a, f | xyz | a | fl, f | a, f | a | fl>(partsOf(k), k))
        passOf<V, anyParts>(k);
}

#ifdef VYO_CONVERSION_VECTORS
// 16 lanes where the level has AVX-512, 8 otherwise.
struct PixelPassAt {
    template <simd::Level L>
    [[gnu::always_inline]] static void run(const PixelPass& k) {
        if constexpr (L == simd::Level::x86_64_v4) dispatchPass<Lanes<16>>(k);
        else dispatchPass<Lanes<8>>(k);
    }
};

void runPixelPass(const PixelPass& k) { simd::onMachine<PixelPassAt>(k); }
#else
void runPixelPass(const PixelPass& k) { dispatchPass<ScalarLanes>(k); }
#endif

bool ensureSize(std::vector<float>& v) {
    try {
        if (v.size() < pixelCount) v.resize(pixelCount);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// The distance block's image and scale; false without one or with a
// modulation frequency of 0.
bool distanceSource(RawBytes raw, int& block, const uint8_t*& image, float& scale) {
    block = findBlock(raw, contentDistance);
    if (block < 0) return false;
    const uint32_t frequency = blockWord(raw, std::size_t(block), rawWordModulationFrequency);
    if (frequency == 0) return false;
    image = blockImage(raw, std::size_t(block));
    scale = distanceScale(frequency);
    return true;
}

} // namespace

void ConversionWorkspace::FreeBlock::operator()(void* p) const noexcept { std::free(p); }

void ConversionWorkspace::keepBelow(const VYO_Frame& frame) noexcept {
    uintptr_t highest = 0;
    for (unsigned i = 0; i < frame.channelCount; ++i)
        highest = std::max(highest, reinterpret_cast<uintptr_t>(frame.channels[i]->data));
    if (heapPin && reinterpret_cast<uintptr_t>(heapPin.get()) > highest) return;
    // Sizes beyond the allocator's small-block caches are cut from the top of
    // the heap unless a free block of that size lies lower; try a few. The
    // last is a channel buffer's size: the frame's own buffers came from the
    // top, so no lower free block holds one of them.
    for (std::size_t size : {std::size_t{4096}, std::size_t{16384}, std::size_t{65536}, pixelCount * sizeof(float)}) {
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

bool convertPixels(RawBytes raw, const PixelTargets& out, const DirectionArrays& directions, const float* zFactors,
                   DistanceFilterSettings filter, ConversionWorkspace& ws, UsedBlocks& blocks) {
    PixelPass k;
    k.out = out;
    k.directions = directions;
    k.zFactors = zFactors;
    if (out.amplitudes != nullptr) {
        blocks.amplitudes = findBlock(raw, contentAmplitude);
        if (blocks.amplitudes < 0) return false;
        k.amplitudeCodes = blockImage(raw, std::size_t(blocks.amplitudes));
    }
    if (out.flags != nullptr) {
        blocks.flags = findBlock(raw, contentFlags);
        if (blocks.flags < 0) return false;
        k.flagCodes = blockImage(raw, std::size_t(blocks.flags));
    }
    if (out.distances != nullptr || out.x != nullptr) {
        if (!distanceSource(raw, blocks.distances, k.distanceCodes, k.scale)) return false;
        if (filter.enabled != 0) {
            // The filter needs every distance before it, so it takes its own
            // passes; the fused pass then reads its result.
            if (!ensureSize(ws.filterCopy)) return false;
            if (out.distances == nullptr && !ensureSize(ws.distances)) return false;
            PixelPass d;
            d.distanceCodes = k.distanceCodes;
            d.scale = k.scale;
            d.out.distances = ws.filterCopy.data();
            runPixelPass(d);
            float* filtered = out.distances != nullptr ? out.distances : ws.distances.data();
            // The filter's own failures leave the unfiltered distances.
            if (bilateralFilter(ws.filterCopy.data(), filtered, imageRows, imageColumns, filterSigmaSpatial,
                                filterSigmaRange, filter.windowSize, filterTolerance, ws.filter) != FilterResult::ok)
                std::memcpy(filtered, ws.filterCopy.data(), pixelCount * sizeof(float));
            k.distances = filtered;
            k.distanceCodes = nullptr;
            k.out.distances = nullptr; // already in place
        }
    }
    runPixelPass(k);
    return true;
}

namespace {

// One channel through the fused pass; block receives the block it came from.
bool convertChannel(RawBytes raw, const PixelTargets& out, DistanceFilterSettings filter, ConversionWorkspace& ws,
                    int UsedBlocks::*from, int& block) {
    UsedBlocks used;
    const bool ok = convertPixels(raw, out, {}, nullptr, filter, ws, used);
    block = used.*from;
    return ok;
}

// A block's codes as they are, when the transfer has that block and it holds content.
bool copyBlockCodes(RawBytes raw, std::size_t blockIndex, uint32_t content, uint16_t* out) {
    if (blockIndex >= maxRawBlocks || raw.size() < (blockIndex + 1) * rawBlockBytes) return false;
    if (blockWord(raw, blockIndex, rawWordContentCode) != content) return false;
    PixelPass k;
    k.plainCodes = blockImage(raw, blockIndex);
    k.out.codes = out;
    runPixelPass(k);
    return true;
}

} // namespace

bool convertDistances(RawBytes raw, float* out, DistanceFilterSettings filter, ConversionWorkspace& ws, int& block) {
    return convertChannel(raw, {.distances = out}, filter, ws, &UsedBlocks::distances, block);
}

// Without distances the pass needs no workspace: an empty one stands in.
bool convertAmplitudes(RawBytes raw, float* out, int& block) {
    ConversionWorkspace unused;
    return convertChannel(raw, {.amplitudes = out}, {}, unused, &UsedBlocks::amplitudes, block);
}

bool convertFlags(RawBytes raw, uint32_t* out, int& block) {
    ConversionWorkspace unused;
    return convertChannel(raw, {.flags = out}, {}, unused, &UsedBlocks::flags, block);
}

bool copyPhaseImage(RawBytes raw, std::size_t blockIndex, uint16_t* out) {
    return copyBlockCodes(raw, blockIndex, contentPhase, out);
}

bool copyFirstBlockImage(RawBytes raw, uint16_t* out) { return copyBlockCodes(raw, 0, contentImage16, out); }

} // namespace vyo
