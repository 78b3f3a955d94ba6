#include "conversions.h"

#include <cstring>
#include <new>

namespace vyo {

namespace {

// Visits every pixel in the library's order with the camera's code for it.
template <class Store>
inline void forEachCode(const uint8_t* image, Store store) {
    for (int r = 0; r < imageRows; ++r) {
        const uint8_t* row = image + std::size_t(r) * imageColumns * 2;
        const std::size_t base = std::size_t(r) * imageColumns;
        for (int c = 0; c < imageColumns; ++c) store(base + c, loadLe16(row + 2 * (imageColumns - 1 - c)));
    }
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
    forEachCode(blockImage(raw, std::size_t(block)),
                [&](std::size_t p, uint16_t code) { out[p] = static_cast<float>(code) * scale; });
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
    forEachCode(blockImage(raw, std::size_t(block)),
                [&](std::size_t p, uint16_t code) { out[p] = static_cast<float>(code); });
    return true;
}

bool convertFlags(RawBytes raw, uint32_t* out, int& block) {
    block = findBlock(raw, contentFlags);
    if (block < 0) return false;
    forEachCode(blockImage(raw, std::size_t(block)), [&](std::size_t p, uint16_t code) { out[p] = code; });
    return true;
}

bool copyPhaseImage(RawBytes raw, std::size_t blockIndex, uint16_t* out) {
    if (blockIndex >= maxRawBlocks || raw.size() < (blockIndex + 1) * rawBlockBytes) return false;
    if (blockWord(raw, blockIndex, rawWordContentCode) != contentPhase) return false;
    forEachCode(blockImage(raw, blockIndex), [&](std::size_t p, uint16_t code) { out[p] = code; });
    return true;
}

bool copyFirstBlockImage(RawBytes raw, uint16_t* out) {
    if (raw.size() < rawBlockBytes || blockWord(raw, 0, rawWordContentCode) != contentImage16) return false;
    forEachCode(blockImage(raw, 0), [&](std::size_t p, uint16_t code) { out[p] = code; });
    return true;
}

bool computeCoordinates(RawBytes raw, const DirectionArrays& directions, DistanceFilterSettings filter,
                        ConversionWorkspace& ws, float* x, float* y, float* z, int& block) {
    if (!ensureSize(ws.distances)) return false;
    float* d = ws.distances.data();
    if (!convertDistances(raw, d, filter, ws, block)) return false;
    for (std::size_t p = 0; p < pixelCount; ++p) {
        x[p] = d[p] * directions.x[p];
        y[p] = d[p] * directions.y[p];
        z[p] = d[p] * directions.z[p];
    }
    return true;
}

void applyZFactors(float* z, const float* zFactors) {
    if (zFactors == nullptr) return; // no factors: all 1.0
    for (std::size_t p = 0; p < pixelCount; ++p) z[p] = zFactors[p] * z[p];
}

} // namespace vyo
