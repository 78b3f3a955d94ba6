#include "bilateral_filter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "filter_math.h"
#include "simd.h"

namespace vyo {

namespace {

// Eight pixels at a time; with -ffp-contract=off every lane does exactly the
// scalar arithmetic of its pixel, in the same order.
using V8f = simd::Floats8;
constexpr int lanes = 8;

[[gnu::always_inline]] inline V8f load8(const float* p) { return simd::load<V8f>(p); }
using simd::maxOf;
using simd::store;

constexpr int planeCount = 4;
enum Plane { planeCF, planeSF, planeC, planeS };

int64_t factorial(int n) {
    int64_t r = 1;
    for (int i = 2; i <= n; ++i) r *= i;
    return r;
}

// Sizes the workspace for one image geometry. The planes are zeroed only when
// the geometry changes: the filter writes their interiors and never the borders.
void prepareWorkspace(BilateralWorkspace& ws, int rows, int columns, int half, std::size_t termImages) {
    const int stride = (columns + 2 * half + lanes - 1) / lanes * lanes;
    const std::size_t planeSize = std::size_t(rows + 2 * half) * std::size_t(stride);
    if (ws.rows != rows || ws.columns != columns || ws.half != half) {
        ws.planes.assign(planeSize * planeCount, 0.0f);
        ws.columnSums.assign(std::size_t(stride) * planeCount, 0.0f);
        ws.rows = rows;
        ws.columns = columns;
        ws.half = half;
        ws.stride = stride;
    }
    const std::size_t termSize = termImages * 2 * std::size_t(rows) * std::size_t(columns);
    if (ws.terms.size() < termSize) ws.terms.resize(termSize);
}

struct Geometry {
    int rows, columns, w, half, stride;
    std::size_t planeSize;
    float* plane(BilateralWorkspace& ws, int q) const { return ws.planes.data() + std::size_t(q) * planeSize; }
};

// c, s, c·f and s·f of one term into the interiors of the four planes.
[[gnu::always_inline]] inline void fillPlanesBody(const float* f, float theta, const Geometry& g,
                                                  BilateralWorkspace& ws) {
    float* cf = g.plane(ws, planeCF);
    float* sf = g.plane(ws, planeSF);
    float* c = g.plane(ws, planeC);
    float* s = g.plane(ws, planeS);
    for (int i = 0; i < g.rows; ++i) {
        const std::size_t at = std::size_t(i + g.half) * g.stride + g.half;
        const float* fr = f + std::size_t(i) * g.columns;
        cosSinScaled(fr, theta, c + at, s + at, std::size_t(g.columns));
        int j = 0;
        for (; j + lanes <= g.columns; j += lanes) {
            const V8f fv = load8(fr + j);
            store(cf + at + j, load8(c + at + j) * fv);
            store(sf + at + j, load8(s + at + j) * fv);
        }
        for (; j < g.columns; ++j) {
            cf[at + j] = c[at + j] * fr[j];
            sf[at + j] = s[at + j] * fr[j];
        }
    }
}

void fillPlanes(const float* f, float theta, const Geometry& g, BilateralWorkspace& ws) {
    simd::onMachine<simd::AnyLevel<fillPlanesBody>>(f, theta, g, ws);
}

// Smooths the four planes of one term with the separable kernel k (vertical
// sums first, then horizontal, each in ascending order from 0) and turns the
// results into the term's numerator and denominator images. W is the window
// for the common sizes (fully unrolled) or 0 for any other.
template <int W>
[[gnu::always_inline]] inline void smoothTermBody(const float* k, float weight, const Geometry& g,
                                                  BilateralWorkspace& ws, float* numTerm, float* denTerm) {
    // Everything the loops read again and again is held in locals: the
    // stores to the sums and term images could otherwise alias the kernel,
    // the weight and the geometry, and the compiler would reload them all.
    constexpr int maxUnrolled = 7;
    const int w = W != 0 ? W : g.w;
    const std::size_t stride = std::size_t(g.stride);
    const int rows = g.rows, columns = g.columns;
    const float* planes[planeCount] = {g.plane(ws, 0), g.plane(ws, 1), g.plane(ws, 2), g.plane(ws, 3)};
    float* sums[planeCount];
    for (int q = 0; q < planeCount; ++q) sums[q] = ws.columnSums.data() + std::size_t(q) * stride;
    V8f kv[W != 0 ? W : maxUnrolled];
    float ks[W != 0 ? W : maxUnrolled];
    if constexpr (W != 0)
        for (int u = 0; u < W; ++u) {
            ks[u] = k[u];
            kv[u] = V8f{} + k[u];
        }
    const V8f zero = {};
    const V8f weightV = zero + weight;
    for (int i = 0; i < rows; ++i) {
        for (int q = 0; q < planeCount; ++q) {
            const float* top = planes[q] + std::size_t(i) * stride;
            float* sum = sums[q];
            for (std::size_t col = 0; col < stride; col += lanes) {
                // No leading 0 + here: it could only turn a -0 sum into +0, and
                // the horizontal pass below starts from 0 + as well, which
                // makes the sign of a zero column sum vanish.
                V8f acc;
                if constexpr (W != 0) {
                    acc = kv[0] * load8(top + col);
#pragma GCC unroll 7
                    for (int u = 1; u < W; ++u) acc += kv[u] * load8(top + std::size_t(u) * stride + col);
                } else {
                    acc = k[0] * load8(top + col);
                    for (int u = 1; u < w; ++u) acc += k[u] * load8(top + std::size_t(u) * stride + col);
                }
                store(sum + col, acc);
            }
        }
        const std::size_t centre = std::size_t(i + g.half) * stride + std::size_t(g.half);
        const float* c = planes[planeC] + centre;
        const float* s = planes[planeS] + centre;
        float* num = numTerm + std::size_t(i) * std::size_t(columns);
        float* den = denTerm + std::size_t(i) * std::size_t(columns);
        int j = 0;
        for (; j + lanes <= columns && std::size_t(j + lanes - 1 + w - 1) < stride; j += lanes) {
            V8f gs[planeCount];
#pragma GCC unroll 4
            for (int q = 0; q < planeCount; ++q) {
                V8f acc = zero;
                if constexpr (W != 0) {
#pragma GCC unroll 7
                    for (int t = 0; t < W; ++t) acc += kv[t] * load8(sums[q] + j + t);
                } else {
                    for (int t = 0; t < w; ++t) acc += k[t] * load8(sums[q] + j + t);
                }
                gs[q] = acc;
            }
            const V8f cv = load8(c + j), sv = load8(s + j);
            store(num + j, weightV * (sv * gs[planeSF] + cv * gs[planeCF]));
            store(den + j, weightV * (sv * gs[planeS] + cv * gs[planeC]));
        }
        for (; j < columns; ++j) {
            float gs[planeCount];
            for (int q = 0; q < planeCount; ++q) {
                float acc = 0.0f;
                for (int t = 0; t < w; ++t) acc += (W != 0 ? ks[t] : k[t]) * sums[q][j + t];
                gs[q] = acc;
            }
            num[j] = weight * (s[j] * gs[planeSF] + c[j] * gs[planeCF]);
            den[j] = weight * (s[j] * gs[planeS] + c[j] * gs[planeC]);
        }
    }
}

// The common windows fully unrolled.
void smoothTerm(const float* k, float weight, const Geometry& g, BilateralWorkspace& ws, float* num, float* den) {
    switch (g.w) {
    case 3: return simd::onMachine<simd::AnyLevel<smoothTermBody<3>>>(k, weight, g, ws, num, den);
    case 5: return simd::onMachine<simd::AnyLevel<smoothTermBody<5>>>(k, weight, g, ws, num, den);
    case 7: return simd::onMachine<simd::AnyLevel<smoothTermBody<7>>>(k, weight, g, ws, num, den);
    default: return simd::onMachine<simd::AnyLevel<smoothTermBody<0>>>(k, weight, g, ws, num, den);
    }
}

float binomialWeight(int n, int k, float twoN) { return static_cast<float>(static_cast<int32_t>(binomialCoefficient(n, k))) / twoN; }

} // namespace

int64_t binomialCoefficient(int n, int k) noexcept {
    if (n > maxFilterTerms) return -1;
    const int64_t denominator = factorial(k) * factorial(n - k);
    return factorial(n) / denominator;
}

void gaussianKernel(int w, float sigma, float* kernel) noexcept {
    const int r = (w - 1) / 2;
    const float scale = (sigma * 2.0f) * sigma;
    float sum = 0.0f;
    for (int i = 0; i < w; ++i)
        for (int j = 0; j < w; ++j) {
            const int d2 = (i - r) * (i - r) + (j - r) * (j - r);
            const float q = static_cast<float>(-d2) / scale;
            const float v = static_cast<float>(std::exp(static_cast<double>(q)));
            kernel[i * w + j] = v;
            sum += v;
        }
    for (int i = 0; i < w * w; ++i) kernel[i] /= sum;
}

namespace {

// Window maxima separably (rows, then columns) over -1.0 padding, then the
// largest rise.
template <int W>
[[gnu::always_inline]] inline float localRangeBody(const float* f, int rows, int columns, int windowSize, float* row,
                                                  float* horizontal) {
    const int w = W != 0 ? W : windowSize;
    const int h = w / 2;
    for (int i = 0; i < rows; ++i) {
        std::memcpy(row + h, f + std::size_t(i) * columns, sizeof(float) * std::size_t(columns));
        float* out = horizontal + std::size_t(i + h) * columns;
        int j = 0;
        for (; j + lanes <= columns; j += lanes) {
            V8f m = load8(row + j);
#pragma GCC unroll 7
            for (int t = 1; t < w; ++t) m = maxOf(load8(row + j + t), m);
            store(out + j, m);
        }
        for (; j < columns; ++j) {
            float m = row[j];
            for (int t = 1; t < w; ++t) m = row[j + t] > m ? row[j + t] : m;
            out[j] = m;
        }
    }
    float range = 0.0f;
    for (int i = 0; i < rows; ++i) {
        const float* fr = f + std::size_t(i) * columns;
        int j = 0;
        V8f best = {};
        for (; j + lanes <= columns; j += lanes) {
            V8f m = load8(horizontal + std::size_t(i) * columns + j);
#pragma GCC unroll 7
            for (int u = 1; u < w; ++u) m = maxOf(load8(horizontal + std::size_t(i + u) * columns + j), m);
            best = maxOf(m - load8(fr + j), best);
        }
        for (int q = 0; q < lanes; ++q) range = best[q] > range ? best[q] : range;
        for (; j < columns; ++j) {
            float m = horizontal[std::size_t(i) * columns + j];
            for (int u = 1; u < w; ++u) {
                const float v = horizontal[std::size_t(i + u) * columns + j];
                m = v > m ? v : m;
            }
            const float d = m - fr[j];
            range = d > range ? d : range;
        }
    }
    return range;
}

// The common windows fully unrolled.
float localRange(const float* f, int rows, int columns, int w, float* row, float* horizontal) {
    switch (w) {
    case 3: return simd::onMachine<simd::AnyLevel<localRangeBody<3>>>(f, rows, columns, 3, row, horizontal);
    case 5: return simd::onMachine<simd::AnyLevel<localRangeBody<5>>>(f, rows, columns, 5, row, horizontal);
    case 7: return simd::onMachine<simd::AnyLevel<localRangeBody<7>>>(f, rows, columns, 7, row, horizontal);
    default: return simd::onMachine<simd::AnyLevel<localRangeBody<0>>>(f, rows, columns, w, row, horizontal);
    }
}

// Adds the terms' numerators and denominators in the order given (from 0,
// as a running sum would) and divides, one pass over the pixels: no sum
// images to clear, write and read back. Pixels whose denominator is nearly 0
// keep their input value.
[[gnu::always_inline]] inline void sumAndFinishBody(const float* const* terms, int count, std::size_t pixels,
                                                    const float* input, float* output) {
    std::size_t p = 0;
    const V8f lo = V8f{} - 0.0001f, hi = V8f{} + 0.0001f;
    for (; p + lanes <= pixels; p += lanes) {
        V8f n = {}, d = {};
        for (int t = 0; t < count; ++t) {
            n += load8(terms[t] + p);
            d += load8(terms[t] + pixels + p);
        }
        const auto tiny = (lo < d) & (d < hi);
        store(output + p, tiny ? load8(input + p) : n / d);
    }
    for (; p < pixels; ++p) {
        float n = 0.0f, d = 0.0f;
        for (int t = 0; t < count; ++t) {
            n += terms[t][p];
            d += terms[t][pixels + p];
        }
        output[p] = (-0.0001f < d && d < 0.0001f) ? input[p] : n / d;
    }
}

void sumAndFinish(const float* const* terms, int count, std::size_t pixels, const float* input, float* output) {
    simd::onMachine<simd::AnyLevel<sumAndFinishBody>>(terms, count, pixels, input, output);
}

} // namespace

float maxLocalRange(const float* f, int rows, int columns, int w, BilateralWorkspace& ws) noexcept {
    try {
        const int h = w / 2;
        const int paddedColumns = columns + 2 * h;
        // Positions outside the image count as -1.0, below any distance. Only
        // the interiors are written below, so the padding is set once per geometry.
        const std::size_t size = std::size_t(paddedColumns) + std::size_t(rows + 2 * h) * columns;
        if (ws.rangeMax.size() != size || ws.rangeGeometry != std::array<int, 3>{rows, columns, w}) {
            ws.rangeMax.assign(size, -1.0f);
            ws.rangeGeometry = {rows, columns, w};
        }
        return localRange(f, rows, columns, w, ws.rangeMax.data(), ws.rangeMax.data() + paddedColumns);
    } catch (const std::bad_alloc&) {
        return -1.0f;
    }
}

namespace {

// The raised-cosine terms an image's range calls for: N, their angle step and
// weights, the truncation M of the smallest weights at both ends, and how many
// of the kept terms differ (terms k and N - k share their images).
struct TermPlan {
    float N = 0.0f, gamma = 0.0f, twoN = 0.0f;
    int n = 0, M = 0, distinct = 0;
};

TermPlan planTerms(float N, float sigmaRange, float tolerance) {
    TermPlan p;
    p.N = N;
    p.gamma = static_cast<float>(1.0 / (std::sqrt(static_cast<double>(N)) * static_cast<double>(sigmaRange)));
    p.twoN = static_cast<float>(std::pow(2.0, static_cast<double>(N)));
    p.n = static_cast<int>(N);
    const int k2 = static_cast<int>(N * 0.5 + 0.5);
    float running = 0.0f;
    for (int k = 0; k <= k2; ++k) {
        running += binomialWeight(p.n, k, p.twoN);
        if (running > tolerance * 0.5) {
            p.M = k;
            break;
        }
    }
    // Terms k and N - k have opposite angles and equal weights; cos is even,
    // sin odd and smoothing linear, so their images are identical: each is
    // computed once, and the sums still add every term in the order k = M..N-M.
    const int lastTerm = p.n - p.M;
    p.distinct = lastTerm >= p.M ? p.n / 2 - p.M + 1 : 0;
    return p;
}

// The w x w Gaussian K and its one-dimensional form k (the row sums of K).
void separableKernel(int w, float sigma, float* K, float* k) {
    gaussianKernel(w, sigma, K);
    for (int u = 0; u < w; ++u) {
        float sum = 0.0f;
        for (int j = 0; j < w; ++j) sum += K[u * w + j];
        k[u] = sum;
    }
}

} // namespace

FilterResult bilateralFilter(const float* input, float* output, int rows, int columns, float sigmaSpatial,
                             float sigmaRange, int w, float tolerance, BilateralWorkspace& ws) noexcept {
    if (w < 3 || w % 2 == 0) {
        std::fputs("window size has to be an odd value >= 3\n", stderr);
        return FilterResult::invalidWindow;
    }
    if (rows <= 0 || columns <= 0) return FilterResult::ok; // nothing to filter
    const std::size_t pixels = std::size_t(rows) * std::size_t(columns);
    const float T = maxLocalRange(input, rows, columns, w, ws);
    const float q = T / sigmaRange;
    const float N = static_cast<float>(std::ceil(0.405 * std::pow(static_cast<double>(q), 2.0)));
    // No range at all: a constant image is its own bilateral average (the
    // raised-cosine form would divide by zero here and answer NaN everywhere).
    if (N == 0.0f) {
        std::memmove(output, input, sizeof(float) * pixels);
        return FilterResult::ok;
    }
    // Ranges far beyond any distance (or NaN/infinite pixels) would need more
    // terms than exact binomial weights allow, and unbounded work.
    if (!(N <= static_cast<float>(maxFilterTerms))) {
        std::memmove(output, input, sizeof(float) * pixels);
        return FilterResult::rangeTooWide;
    }
    const TermPlan plan = planTerms(N, sigmaRange, tolerance);

    float kernel2d[7 * 7];
    float k1d[7];
    std::vector<float> kernelHeap;
    float* K = kernel2d;
    float* k = k1d;
    try {
        if (w > 7) {
            kernelHeap.resize(std::size_t(w) * w + std::size_t(w));
            K = kernelHeap.data();
            k = K + std::size_t(w) * w;
        }
        prepareWorkspace(ws, rows, columns, w / 2, std::size_t(plan.distinct));
    } catch (const std::bad_alloc&) {
        return FilterResult::outOfMemory;
    }
    separableKernel(w, sigmaSpatial, K, k);

    const Geometry g{rows, columns, w, w / 2, ws.stride,
                     std::size_t(rows + 2 * (w / 2)) * std::size_t(ws.stride)};
    for (int d = 0; d < plan.distinct; ++d) {
        const int term = plan.M + d;
        const float theta = (static_cast<float>(2 * term) - N) * plan.gamma;
        fillPlanes(input, theta, g, ws);
        float* numTerm = ws.terms.data() + std::size_t(2 * d) * pixels;
        smoothTerm(k, binomialWeight(plan.n, term, plan.twoN), g, ws, numTerm, numTerm + pixels);
    }

    // Term k's images, for k = M..N-M (at most maxFilterTerms + 1 of them).
    const float* termImages[maxFilterTerms + 1];
    int count = 0;
    for (int term = plan.M; static_cast<float>(term) <= N - static_cast<float>(plan.M); ++term)
        termImages[count++] = ws.terms.data() + std::size_t(2 * (std::min(term, plan.n - term) - plan.M)) * pixels;
    sumAndFinish(termImages, count, pixels, input, output);
    return FilterResult::ok;
}

FilterResult bilateralFilter(const float* input, float* output, int rows, int columns, float sigmaSpatial,
                             float sigmaRange, int w, float tolerance) noexcept {
    try {
        BilateralWorkspace ws;
        return bilateralFilter(input, output, rows, columns, sigmaSpatial, sigmaRange, w, tolerance, ws);
    } catch (const std::bad_alloc&) {
        return FilterResult::outOfMemory;
    }
}

} // namespace vyo
