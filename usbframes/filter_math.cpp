#include "filter_math.h"

#include "simd.h"

namespace vyo {

double filterCos(double x) noexcept {
    return std::fabs(x) <= filterTrigPolyLimit ? detail::cosPoly(x) : detail::cosWide(x);
}

double filterSin(double x) noexcept {
    return std::fabs(x) <= filterTrigPolyLimit ? detail::sinPoly(x) : detail::sinWide(x);
}

namespace {

[[gnu::always_inline]] inline void cosSinScaledBody(const float* f, float theta, float* c, float* s, std::size_t n) {
    std::size_t p = 0;
    // Eight pixels a step as two independent polynomial chains (one at a
    // time leaves the loop waiting on each chain's latency). The test for
    // arguments beyond the polynomials keeps the largest magnitudes (a NaN
    // counts as not beyond, as in the comparison) and looks at them at the end.
    simd::Doubles4 largestLo = {}, largestHi = {};
    for (; p + 8 <= n; p += 8) {
        const simd::Floats4 aLo = simd::load<simd::Floats4>(f + p) * theta;
        const simd::Floats4 aHi = simd::load<simd::Floats4>(f + p + 4) * theta;
        const simd::Doubles4 xLo = __builtin_convertvector(aLo, simd::Doubles4);
        const simd::Doubles4 xHi = __builtin_convertvector(aHi, simd::Doubles4);
        simd::store(c + p, __builtin_convertvector(detail::cosPoly(xLo), simd::Floats4));
        simd::store(c + p + 4, __builtin_convertvector(detail::cosPoly(xHi), simd::Floats4));
        simd::store(s + p, __builtin_convertvector(detail::sinPoly(xLo), simd::Floats4));
        simd::store(s + p + 4, __builtin_convertvector(detail::sinPoly(xHi), simd::Floats4));
        largestLo = simd::maxOf(xLo < 0.0 ? -xLo : xLo, largestLo);
        largestHi = simd::maxOf(xHi < 0.0 ? -xHi : xHi, largestHi);
    }
    bool anyWide = false;
    for (int i = 0; i < 4; ++i) anyWide |= largestLo[i] > filterTrigPolyLimit || largestHi[i] > filterTrigPolyLimit;
    for (; p + 4 <= n; p += 4) {
        const simd::Floats4 a = simd::load<simd::Floats4>(f + p) * theta;
        const simd::Doubles4 x = __builtin_convertvector(a, simd::Doubles4);
        simd::store(c + p, __builtin_convertvector(detail::cosPoly(x), simd::Floats4));
        simd::store(s + p, __builtin_convertvector(detail::sinPoly(x), simd::Floats4));
        const simd::Doubles4 ax = x < 0.0 ? -x : x;
        const auto wide = ax > filterTrigPolyLimit;
        anyWide |= (wide[0] | wide[1] | wide[2] | wide[3]) != 0;
    }
    for (; p < n; ++p) {
        const double x = static_cast<double>(theta * f[p]);
        c[p] = static_cast<float>(filterCos(x));
        s[p] = static_cast<float>(filterSin(x));
    }
    if (!anyWide) return;
    // Rare: arguments beyond the polynomials (huge distances or wide ranges).
    for (p = 0; p < n; ++p) {
        const double x = static_cast<double>(theta * f[p]);
        if (std::fabs(x) > filterTrigPolyLimit) {
            c[p] = static_cast<float>(detail::cosWide(x));
            s[p] = static_cast<float>(detail::sinWide(x));
        }
    }
}

} // namespace

void cosSinScaled(const float* f, float theta, float* c, float* s, std::size_t n) noexcept {
    simd::onMachine<simd::AnyLevel<cosSinScaledBody>>(f, theta, c, s, n);
}

} // namespace vyo
