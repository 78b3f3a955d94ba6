// Plain implementations of the distance conversions and the distance filter
// that follow the arithmetic step by step: single precision where the steps
// use it, sums in ascending order, fresh buffers each call. The library's
// restructured code must give the same bits.
#pragma once

#include <cstdint>
#include <vector>

namespace vyo::test {

using TrigFunction = double (*)(double);

float referenceDistanceScale(uint32_t modulationFrequency);

int64_t referenceBinomial(int n, int k);
std::vector<float> referenceGaussianKernel(int w, float sigma);
std::vector<float> referenceSmoothSeparable(const std::vector<float>& x, const std::vector<float>& K, int rows,
                                            int columns, int w);
float referenceMaxLocalRange(const std::vector<float>& f, int rows, int columns, int w);

// Returns false (output untouched) for an invalid window.
bool referenceBilateralFilter(const std::vector<float>& f, std::vector<float>& out, int rows, int columns,
                              float sigmaS, float sigmaR, int w, float tau, TrigFunction cosFn, TrigFunction sinFn);

} // namespace vyo::test
