// Raw codes into images: distances, amplitudes, flags, 16-bit copies and
// coordinates. Every operation reads codes in the camera's pixel order (rows
// stored last column first) and writes the library's order, and reports
// success or failure; a failure leaves its output undefined.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "bilateral_filter.h"
#include "raw_format.h"
#include "vyo/vyo.h"

namespace vyo {

// Half the speed of light and the full-scale code of the distance scale.
inline constexpr float halfSpeedOfLight = 149896224.0f;
inline constexpr float fullScaleCode = 65535.0f;
// Parameters of the distance filter.
inline constexpr float filterSigmaSpatial = 20.0f;
inline constexpr float filterSigmaRange = 30.0f;
inline constexpr float filterTolerance = 0.01f;

struct DistanceFilterSettings {
    uint8_t enabled = 0;    // low byte of library register 480
    uint8_t windowSize = 3; // low byte of library register 486
};

// Three direction arrays of pixelCount floats.
struct DirectionArrays {
    const float* x = nullptr;
    const float* y = nullptr;
    const float* z = nullptr;
};

// Buffers the conversions reuse from frame to frame (one per acquiring thread).
struct ConversionWorkspace {
    std::vector<float> distances;  // the filter's output
    std::vector<float> filterCopy; // the filter's unfiltered input
    BilateralWorkspace filter;

    // Frames are allocated and released back to back. When a released
    // frame's buffers border the top of the C library's heap they merge into
    // it, the heap is trimmed, and the next frame faults the same memory in
    // again (about 80 page faults for a five-channel frame, far more than the
    // conversions cost). A small block kept above the frame's buffers stops
    // that; keepBelow moves it above a frame that lies higher.
    void keepBelow(const VYO_Frame& frame) noexcept;
    struct FreeBlock {
        void operator()(void* p) const noexcept;
    };
    std::unique_ptr<void, FreeBlock> heapPin;
};

// First of the first three or four blocks carrying code, for a transfer of
// exactly 3 or 4 blocks; -1 otherwise.
int findBlock(RawBytes raw, uint32_t code);

// The distance scale (metres per code) of a modulation frequency in hertz; 0
// for a frequency of 0, which gives no usable distances.
float distanceScale(uint32_t modulationFrequency);

// Outputs of one pass over the pixels, each pixelCount values; null ones are
// left out. X = d·dx, Y = d·dy, Z = d·dz per pixel, Z then multiplied by the
// pixel's Z factor when there are factors.
struct PixelTargets {
    float* distances = nullptr;
    float* amplitudes = nullptr;
    uint32_t* flags = nullptr;
    float* x = nullptr; // with y and z
    float* y = nullptr;
    float* z = nullptr;
    uint16_t* codes = nullptr; // a block's codes as they are (internal)
};

// The blocks the targets came from (-1: not used).
struct UsedBlocks {
    int distances = -1;
    int amplitudes = -1;
    int flags = -1;
};

// Fills the distance, amplitude, flag and coordinate targets in one pass that
// reads each block once and writes each output once (with the filter on, the
// distances take passes of their own first). False when a block is missing or
// distances are needed and the modulation frequency is 0.
bool convertPixels(RawBytes raw, const PixelTargets& out, const DirectionArrays& directions, const float* zFactors,
                   DistanceFilterSettings filter, ConversionWorkspace& ws, UsedBlocks& blocks);

// Single channels. Output buffers hold pixelCount values; block receives the block used.
bool convertDistances(RawBytes raw, float* out, DistanceFilterSettings filter, ConversionWorkspace& ws, int& block);
bool convertAmplitudes(RawBytes raw, float* out, int& block);
bool convertFlags(RawBytes raw, uint32_t* out, int& block);
bool copyPhaseImage(RawBytes raw, std::size_t blockIndex, uint16_t* out);
bool copyFirstBlockImage(RawBytes raw, uint16_t* out);

} // namespace vyo
