// Edge-preserving smoothing of distance images: a bilateral filter whose
// Gaussian range kernel is approximated by a raised cosine, so that it becomes
// a short sum of Gaussian-smoothed cosine and sine images.
#pragma once

#include <cstddef>
#include <array>
#include <cstdint>
#include <vector>

namespace vyo {

enum class FilterResult {
    ok,
    invalidWindow, // window below 3 or even: output untouched
    outOfMemory,   // output untouched
    rangeTooWide,  // the image's value range needs more terms than the binomial weights allow: output = input
};

// Largest number of raised-cosine terms: factorials stay exact in 64 bits up
// to 20!, and more terms only arise for ranges far beyond any distance.
inline constexpr int maxFilterTerms = 20;

// Buffers reused from call to call, so filtering a stream of frames does not
// allocate once the first frame has sized them. One workspace per thread.
class BilateralWorkspace {
public:
    std::vector<float> planes;   // c·f, s·f, c, s with zero borders
    std::vector<float> columnSums; // one row of vertical sums per plane
    std::vector<float> terms;    // per-term numerator and denominator images
    std::vector<float> rangeMax; // window maxima for the local range
    std::array<int, 3> rangeGeometry{}; // rows, columns, window of rangeMax
    int rows = 0, columns = 0, half = -1, stride = 0;
};

// n! / (k! (n-k)!) from factorials formed in 64 bits (the factorial of 0 or a
// negative number is 1); -1 for n above 20, where the factorials overflow.
int64_t binomialCoefficient(int n, int k) noexcept;

// w x w Gaussian weights normalised to sum 1.
void gaussianKernel(int w, float sigma, float* kernel) noexcept;

// Largest rise from a pixel to the maximum of its w x w window (windows
// clipped at the border); -1.0 when the working memory cannot be had.
float maxLocalRange(const float* image, int rows, int columns, int w, BilateralWorkspace& ws) noexcept;

// Filters rows x columns floats from input into output (separate buffers).
// An image without any range (all pixels equal) is copied unchanged.
FilterResult bilateralFilter(const float* input, float* output, int rows, int columns, float sigmaSpatial,
                             float sigmaRange, int w, float tolerance, BilateralWorkspace& ws) noexcept;

// The same with a workspace of its own (allocates per call).
FilterResult bilateralFilter(const float* input, float* output, int rows, int columns, float sigmaSpatial,
                             float sigmaRange, int w, float tolerance) noexcept;

} // namespace vyo
