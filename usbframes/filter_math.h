// Cosine and sine for the distance filter.
//
// The filter evaluates cos and sin of small arguments (the range weight times a
// distance, a few tenths of a radian) for every pixel. Near zero these are
// polynomials in x², which vectorise across pixels; beyond ±pi/4 the C library
// takes over. The same template serves the scalar and the vector form, so a
// pixel gets the same bits either way. cos is exactly even and sin exactly odd,
// which the filter relies on to share the work of mirrored terms.
#pragma once

#include <cmath>
#include <cstddef>

namespace vyo {

// Largest |x| the polynomials serve; beyond it the C library is called.
inline constexpr double filterTrigPolyLimit = 0.78539816339744830962; // pi/4

// Within 1 ulp of the C library's cos and sin (tested over the whole
// polynomial range). Scalar forms of what cosSinScaled computes per pixel.
double filterCos(double x) noexcept;
double filterSin(double x) noexcept;

namespace detail {

// Minimax polynomials of cos and sin on [-pi/4, pi/4]; T is double or a vector
// of doubles. Written so no step depends on the sign of x except through x itself.
template <class T>
[[gnu::always_inline]] inline T cosPoly(T x) {
    const T z = x * x;
    const T w = z * z;
    const T r = z * (4.16666666666666019037e-02 + z * (-1.38888888888741095749e-03 + z * 2.48015872894767294178e-05)) +
                w * w * (-2.75573143513906633035e-07 + z * (2.08757232129817482790e-09 + z * -1.13596475577881948265e-11));
    const T hz = 0.5 * z;
    const T one = z * 0.0 + 1.0;
    const T v = one - hz;
    return v + (((one - v) - hz) + z * r);
}

template <class T>
[[gnu::always_inline]] inline T sinPoly(T x) {
    const T z = x * x;
    const T w = z * z;
    const T r = 8.33333333332248946124e-03 + z * (-1.98412698298579493134e-04 + z * 2.75573137070700676789e-06) +
                z * w * (-2.50507602534068634195e-08 + z * 1.58969099521155010221e-10);
    const T v = z * x;
    return x + v * (-1.66666666666666324348e-01 + z * r);
}

// Beyond the polynomial range: the C library, made exactly even and odd.
inline double cosWide(double x) { return std::cos(std::fabs(x)); }
inline double sinWide(double x) { return std::signbit(x) ? -std::sin(-x) : std::sin(x); }

} // namespace detail

// For p in [0, n): a = theta * f[p] in single precision, then
// c[p] = float(filterCos(a)) and s[p] = float(filterSin(a)).
void cosSinScaled(const float* f, float theta, float* c, float* s, std::size_t n) noexcept;

} // namespace vyo
