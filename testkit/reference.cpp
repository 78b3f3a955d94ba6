/*
 * Computes a bilateral filter as a sum of cosine terms, so that plain Gaussian smoothing can do
 * the work. referenceBilateralFilter first takes the largest local range, which fixes the number
 * of terms, then smooths four images per term with the separable kernel and adds them into a
 * numerator and a denominator. Their quotient is the result. The order of float operations is part
 * of the result: regrouping a sum can change its last bits.
 */
#include "reference.h"

#include <cmath>
#include <cstring>

namespace vyo::test {

// Two divisions, each rounded to float. For 20000000 the first gives about 7.4948, the distance
// that code 65535 maps to.
float referenceDistanceScale(uint32_t f) { return (149896224.0f / static_cast<float>(f)) / 65535.0f; }

// Exact up to n = 20, as 20! still fits in 64 bits and 21! does not; the filter's limit of 20
// terms keeps within this.
int64_t referenceBinomial(int n, int k) {
    auto fact = [](int m) {
        int64_t r = 1;
        for (int i = 1; i <= m; ++i) r *= i;
        return r;
    };
    return fact(n) / (fact(k) * fact(n - k));
}

std::vector<float> referenceGaussianKernel(int w, float sigma) {
    std::vector<float> K(std::size_t(w) * w);
    const int r = (w - 1) / 2;
    for (int i = 0; i < w; ++i)
        for (int j = 0; j < w; ++j) {
            // Minus the squared distance from the centre: with w = 5 a corner gives -(4 + 4) = -8.
            const int negative = -((i - r) * (i - r) + (j - r) * (j - r));
            K[i * w + j] = static_cast<float>(std::exp(static_cast<double>(static_cast<float>(negative) / ((sigma * 2) * sigma))));
        }
    float sum = 0;
    for (float v : K) sum += v;
    for (float& v : K) v = v / sum;
    return K;
}

std::vector<float> referenceSmoothSeparable(const std::vector<float>& x, const std::vector<float>& K, int rows,
                                            int columns, int w) {
    const int h = w / 2;
    const int pc = columns + 2 * h;
    std::vector<float> P(std::size_t(rows + 2 * h) * pc, 0.0f);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < columns; ++j) P[std::size_t(i + h) * pc + j + h] = x[std::size_t(i) * columns + j];
    // The 2D kernel is a product of two equal 1D ones and sums to 1, so its row sums recover the
    // 1D weights.
    std::vector<float> k(w);
    for (int u = 0; u < w; ++u) {
        float s = 0;
        for (int j = 0; j < w; ++j) s += K[u * w + j];
        k[u] = s;
    }
    std::vector<float> dest(std::size_t(rows) * columns);
    std::vector<float> V(pc);
    for (int i = 0; i < rows; ++i) {
        // Columns first, over the padded width, since the row pass below also reads h entries
        // beyond each side.
        for (int c = 0; c < pc; ++c) {
            float s = 0;
            for (int u = 0; u < w; ++u) s += k[u] * P[std::size_t(i + u) * pc + c];
            V[c] = s;
        }
        for (int j = 0; j < columns; ++j) {
            float s = 0;
            for (int t = 0; t < w; ++t) s += k[t] * V[j + t];
            dest[std::size_t(i) * columns + j] = s;
        }
    }
    return dest;
}

// The window maxima straight from their definition: positions outside the
// image count as -1.0. (Any exact method of finding maxima gives these values.)
float referenceMaxLocalRange(const std::vector<float>& f, int rows, int columns, int w) {
    const int h = w / 2;
    float T = 0;
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < columns; ++j) {
            float m = -1.0f;
            for (int u = -h; u <= h; ++u)
                for (int t = -h; t <= h; ++t) {
                    const int y = i + u, x = j + t;
                    const float v = (y < 0 || y >= rows || x < 0 || x >= columns) ? -1.0f : f[std::size_t(y) * columns + x];
                    if (v > m) m = v;
                }
            // Only the rise above the centre is measured. A drop is found when the window is
            // centred on the lower pixel, as windows are symmetric.
            const float d = m - f[std::size_t(i) * columns + j];
            if (d > T) T = d;
        }
    return T;
}

bool referenceBilateralFilter(const std::vector<float>& f, std::vector<float>& out, int rows, int columns,
                              float sigmaS, float sigmaR, int w, float tau, TrigFunction cosFn, TrigFunction sinFn) {
    // An even window has no centre pixel.
    if (w < 3 || w % 2 == 0) return false;
    const std::size_t n = std::size_t(rows) * columns;
    out.resize(n);
    const std::vector<float> K = referenceGaussianKernel(w, sigmaS);
    const float T = referenceMaxLocalRange(f, rows, columns, w);
    // For T = 0.5 and sigmaR = 0.1 this is 0.405 * 25 = 10.125, rounded up to 11 terms.
    const float N = static_cast<float>(std::ceil(0.405 * std::pow(static_cast<double>(T / sigmaR), 2.0)));
    // A constant image passes unchanged, as does one whose range needs more
    // than 20 terms.
    if (N == 0.0f || !(N <= 20.0f)) {
        out = f;
        return true;
    }
    const float gamma = static_cast<float>(1.0 / (std::sqrt(static_cast<double>(N)) * sigmaR));
    const float twoN = static_cast<float>(std::pow(2.0, static_cast<double>(N)));
    const int K2 = static_cast<int>(N * 0.5 + 0.5);
    const int nn = static_cast<int>(N);
    // M is the number of small binomial weights dropped at each end. With N = 4 and tau = 0.2 the
    // running sums are 0.0625 and 0.3125; the second exceeds 0.1, so M = 1 and k runs from 1 to 3.
    int M = 0;
    float sum = 0;
    for (int k = 0; k <= K2; ++k) {
        sum += static_cast<float>(static_cast<int32_t>(referenceBinomial(nn, k))) / twoN;
        if (sum > tau * 0.5) {
            M = k;
            break;
        }
    }
    std::vector<float> num(n, 0.0f), den(n, 0.0f);
    for (int k = M; k <= N - M; ++k) {
        const float weight = static_cast<float>(static_cast<int32_t>(referenceBinomial(nn, k))) / twoN;
        const float theta = (2 * k - N) * gamma;
        std::vector<float> c(n), s(n), cf(n), sf(n);
        for (std::size_t p = 0; p < n; ++p) {
            const float a = theta * f[p];
            c[p] = static_cast<float>(cosFn(static_cast<double>(a)));
            s[p] = static_cast<float>(sinFn(static_cast<double>(a)));
            cf[p] = c[p] * f[p];
            sf[p] = s[p] * f[p];
        }
        const std::vector<float> Gcf = referenceSmoothSeparable(cf, K, rows, columns, w);
        const std::vector<float> Gsf = referenceSmoothSeparable(sf, K, rows, columns, w);
        const std::vector<float> Gc = referenceSmoothSeparable(c, K, rows, columns, w);
        const std::vector<float> Gs = referenceSmoothSeparable(s, K, rows, columns, w);
        for (std::size_t p = 0; p < n; ++p) {
            // cos(a - b) = cos a cos b + sin a sin b: each neighbour is thus weighted by its
            // difference from f[p], although the smoothing never sees that difference.
            num[p] += weight * (s[p] * Gsf[p] + c[p] * Gcf[p]);
            den[p] += weight * (s[p] * Gs[p] + c[p] * Gc[p]);
        }
    }
    // A denominator this close to zero would blow up the quotient, so the input value is kept.
    for (std::size_t p = 0; p < n; ++p) out[p] = (-0.0001f < den[p] && den[p] < 0.0001f) ? f[p] : num[p] / den[p];
    return true;
}

} // namespace vyo::test
