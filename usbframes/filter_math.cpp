#include "filter_math.h"

#include <cstring>

namespace vyo {

double filterCos(double x) noexcept {
    return std::fabs(x) <= filterTrigPolyLimit ? detail::cosPoly(x) : detail::cosWide(x);
}

double filterSin(double x) noexcept {
    return std::fabs(x) <= filterTrigPolyLimit ? detail::sinPoly(x) : detail::sinWide(x);
}

namespace {

using V4d = double __attribute__((vector_size(32)));
using V4f = float __attribute__((vector_size(16)));

} // namespace

VYO_VECTOR_CLONES void cosSinScaled(const float* f, float theta, float* c, float* s, std::size_t n) noexcept {
    std::size_t p = 0;
    bool anyWide = false;
    for (; p + 4 <= n; p += 4) {
        V4f fv;
        std::memcpy(&fv, f + p, sizeof fv);
        const V4f a = fv * theta;
        const V4d x = __builtin_convertvector(a, V4d);
        const V4f cv = __builtin_convertvector(detail::cosPoly(x), V4f);
        const V4f sv = __builtin_convertvector(detail::sinPoly(x), V4f);
        std::memcpy(c + p, &cv, sizeof cv);
        std::memcpy(s + p, &sv, sizeof sv);
        const V4d ax = x < 0.0 ? -x : x;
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

} // namespace vyo
