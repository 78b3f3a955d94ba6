// The filter's own cos and sin against the C library's over the whole range
// the polynomials serve, and the vector form against the scalar form.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "usbframes/filter_math.h"

namespace vyo {
namespace {

// Counts the steps between neighbouring doubles from a to b, neither of them NaN. For cosines and
// sines the difference fits 64 bits: 1.0 against -1.0 gives twice 0x3FF0000000000000, below 2^63.
int64_t ulpDistance(double a, double b) {
    auto key = [](double x) {
        const auto bits = std::bit_cast<int64_t>(x);
        // The bits of negative doubles order backwards, so they are mirrored below zero: -0.0 gets
        // key 0 like 0.0, and -5e-324 gets -1, two steps from 5e-324.
        return bits < 0 ? std::numeric_limits<int64_t>::min() - bits : bits;
    };
    const int64_t d = key(a) - key(b);
    return d < 0 ? -d : d;
}

TEST(FilterTrig, WithinOneUlpOfTheCLibraryOverThePolynomialRange) {
    int64_t worstCos = 0, worstSin = 0;
    auto check = [&](double x) {
        worstCos = std::max(worstCos, ulpDistance(filterCos(x), std::cos(x)));
        worstSin = std::max(worstSin, ulpDistance(filterSin(x), std::sin(x)));
    };
    const int steps = 1 << 21;
    // steps is a power of two, so multiplying and dividing by it is exact: the grid hits 0 and
    // both ends.
    for (int i = -steps; i <= steps; ++i) check(filterTrigPolyLimit * i / steps);
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> d(-filterTrigPolyLimit, filterTrigPolyLimit);
    for (int i = 0; i < (1 << 20); ++i) check(d(rng));
    // Tiny arguments and the ends of the range.
    for (double x : {0.0, -0.0, 1e-300, 5e-324, 1e-8, 1e-4, filterTrigPolyLimit, std::nextafter(filterTrigPolyLimit, 0.0)}) {
        check(x);
        check(-x);
    }
    EXPECT_LE(worstCos, 1);
    EXPECT_LE(worstSin, 1);
}

TEST(FilterTrig, BeyondThePolynomialsTheCLibraryAnswers) {
    for (double x : {0.8, 1.5, 3.0, 100.0, 1e6}) {
        EXPECT_EQ(filterCos(x), std::cos(x));
        EXPECT_EQ(filterCos(-x), std::cos(x));
        EXPECT_EQ(filterSin(x), std::sin(x));
        EXPECT_EQ(filterSin(-x), -std::sin(x));
    }
}

TEST(FilterTrig, ExactlyEvenAndOdd) {
    std::mt19937_64 rng(2);
    // Reaches past 0.8, where the test above wants the C library's values, so the symmetry is
    // checked on both sides of the switch.
    std::uniform_real_distribution<double> d(0.0, 4.0);
    for (int i = 0; i < 100000; ++i) {
        const double x = d(rng);
        // The bits are compared because == would take -0.0 for 0.0.
        EXPECT_EQ(std::bit_cast<uint64_t>(filterCos(-x)), std::bit_cast<uint64_t>(filterCos(x)));
        EXPECT_EQ(std::bit_cast<uint64_t>(filterSin(-x)), std::bit_cast<uint64_t>(-filterSin(x)));
    }
}

TEST(FilterTrig, VectorFormGivesTheScalarBits) {
    std::mt19937 rng(3);
    for (float spread : {8.0f, 60.0f, 2000.0f}) {
        // 1003 is no multiple of 4 or 8: a loop over such blocks has 3 values left over.
        std::vector<float> f(1003);
        for (float& v : f) v = std::uniform_real_distribution<float>(-spread, spread)(rng);
        for (float theta : {1.0f / 30.0f, -1.0f / 30.0f, 0.0f, 0.1117f}) {
            std::vector<float> c(f.size()), s(f.size());
            cosSinScaled(f.data(), theta, c.data(), s.data(), f.size());
            for (std::size_t p = 0; p < f.size(); ++p) {
                // The product is rounded to float before it is widened; multiplying in double
                // would give other bits.
                const double a = static_cast<double>(theta * f[p]);
                ASSERT_EQ(std::bit_cast<uint32_t>(c[p]), std::bit_cast<uint32_t>(static_cast<float>(filterCos(a)))) << p;
                ASSERT_EQ(std::bit_cast<uint32_t>(s[p]), std::bit_cast<uint32_t>(static_cast<float>(filterSin(a)))) << p;
            }
        }
    }
}

} // namespace
} // namespace vyo
