// The fast distance filter against the plain reference, bit for bit, and the
// filter's own edge cases.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "usbframes/bilateral_filter.h"
#include "usbframes/filter_math.h"
#include "testkit/images.h"
#include "testkit/reference.h"

namespace vyo::test {
namespace {

// Compares bit patterns rather than values, so 0.0 and -0.0 count as different and two NaNs with
// the same bits count as equal. A result of a.size() means no difference. The loop runs over a
// alone, so b must be at least as long, and extra elements in b go unnoticed.
std::size_t firstDifference(const std::vector<float>& a, const std::vector<float>& b) {
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) return i;
    return a.size();
}

// The -7 fill makes a pixel the filter skipped show up as a difference. The workspace belongs to
// the caller, so a test can decide whether successive runs share one. A failed status is recorded
// but does not stop the test, and out is returned all the same.
std::vector<float> library(const std::vector<float>& f, int w, BilateralWorkspace& ws) {
    std::vector<float> out(f.size(), -7.0f);
    EXPECT_EQ(bilateralFilter(f.data(), out.data(), rows, columns, 20.0f, 30.0f, w, 0.01f, ws), FilterResult::ok);
    return out;
}

// filterCos and filterSin are handed in because a bit-for-bit match leaves no room for a cosine or
// sine that rounds its last bit differently.
std::vector<float> reference(const std::vector<float>& f, int w) {
    std::vector<float> out;
    EXPECT_TRUE(referenceBilateralFilter(f, out, rows, columns, 20.0f, 30.0f, w, 0.01f, filterCos, filterSin));
    return out;
}

// make is a plain function pointer, so the lambdas in the table must not capture anything. The
// image is built when a test runs, not when it is registered. The name becomes part of the test
// name, so it has to be unique and made of letters, digits and underscores.
struct ImageCase {
    const char* name;
    std::vector<float> (*make)();
};

// The spread of the values, not their size, drives the number of terms: widths of 60, 100 and 180
// give 2, 5 and 15, while 1000 to 1007 is only 7 wide and stays at 1.
const ImageCase imageCases[] = {
    {"RandomDistances", [] { return randomImage(1, 0.0f, 7.5f); }},        // N = 1
    {"Scene", [] { return sceneDistances(2); }},                            // N = 1, zeros, edges
    {"RangeForTwoTerms", [] { return randomImage(3, 0.0f, 60.0f); }},       // N = 2
    {"RangeForFiveTerms", [] { return randomImage(4, 0.0f, 100.0f); }},     // N = 5
    {"RangeWithTruncation", [] { return randomImage(5, 0.0f, 180.0f); }},   // N = 15, M = 3
    {"NegativeAndLarge", [] { return randomImage(6, -50.0f, 40.0f); }},     // wide cos/sin arguments
    {"FarAway", [] { return randomImage(7, 1000.0f, 1007.0f); }},           // N = 1, arguments beyond pi/4
};

class FilterBitIdentity : public ::testing::TestWithParam<std::tuple<ImageCase, int>> {};

TEST_P(FilterBitIdentity, MatchesReference) {
    const auto& [image, w] = GetParam();
    const std::vector<float> f = image.make();
    BilateralWorkspace ws;
    const std::vector<float> fast = library(f, w, ws);
    const std::vector<float> ref = reference(f, w);
    const std::size_t at = firstDifference(fast, ref);
    // The message indexes fast and ref at the differing pixel. GoogleTest evaluates it only on
    // failure, when at is below f.size(), so the one-past-the-end value of a full match is not
    // used as an index.
    ASSERT_EQ(at, f.size()) << "pixel " << at << ": " << fast[at] << " vs " << ref[at];
    // The filter must have done something (not a pass-through).
    EXPECT_NE(firstDifference(fast, f), f.size());
    // A reused workspace gives the same bits again.
    EXPECT_EQ(firstDifference(library(f, w, ws), ref), f.size());
}

// Seven images times three windows give 21 tests, named like RandomDistances_w3. They run under
// Images/FilterBitIdentity, so a test filter of FilterBitIdentity.* selects just the plain tests
// below.
INSTANTIATE_TEST_SUITE_P(Images, FilterBitIdentity,
                         ::testing::Combine(::testing::ValuesIn(imageCases), ::testing::Values(3, 5, 7)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_w" +
                                    std::to_string(std::get<1>(info.param));
                         });

// The order shrinks, grows and repeats the window, so data or buffer sizes left in the workspace
// by an earlier window would change the bits of a later run.
TEST(FilterBitIdentity, WorkspaceMovesBetweenWindowSizes) {
    BilateralWorkspace ws;
    const std::vector<float> f = sceneDistances(9);
    for (int w : {7, 3, 5, 3, 7})
        EXPECT_EQ(firstDifference(library(f, w, ws), reference(f, w)), f.size()) << "w " << w;
}

// The library and reference helpers are fixed to rows x columns, so both filters are called
// directly here. In the 1x9 image every window is taller than the image, and in the 8x3 image
// windows 5 and 7 are wider than it.
TEST(FilterBitIdentity, OddImageSizes) {
    // Sizes that leave vector tails in every pass.
    for (auto [r, c] : {std::pair{13, 21}, std::pair{1, 9}, std::pair{8, 3}}) {
        std::vector<float> f(std::size_t(r) * c);
        std::mt19937 rng(r * 100 + c);
        for (float& v : f) v = std::uniform_real_distribution<float>(0.0f, 7.0f)(rng);
        for (int w : {3, 5, 7}) {
            std::vector<float> fast(f.size()), ref;
            ASSERT_EQ(bilateralFilter(f.data(), fast.data(), r, c, 20.0f, 30.0f, w, 0.01f), FilterResult::ok);
            ASSERT_TRUE(referenceBilateralFilter(f, ref, r, c, 20.0f, 30.0f, w, 0.01f, filterCos, filterSin));
            EXPECT_EQ(firstDifference(fast, ref), f.size()) << r << "x" << c << " w " << w;
        }
    }
}

// Checks two stages of the filter separately, which helps to tell whether a failed whole-image
// comparison comes from the kernel, the local range or the later steps.
TEST(FilterPieces, KernelAndLocalRangeMatchReference) {
    BilateralWorkspace ws;
    for (int w : {3, 5, 7}) {
        std::vector<float> K(std::size_t(w) * w);
        gaussianKernel(w, 20.0f, K.data());
        EXPECT_EQ(firstDifference(K, referenceGaussianKernel(w, 20.0f)), K.size());
        float sum = 0;
        for (float v : K) sum += v;
        // Up to 49 rounded weights are added, so the sum gets a tolerance although the weights
        // themselves must match the reference bit for bit.
        EXPECT_NEAR(sum, 1.0f, 1e-6f);
        const std::vector<float> f = sceneDistances(11);
        EXPECT_EQ(maxLocalRange(f.data(), rows, columns, w, ws), referenceMaxLocalRange(f, rows, columns, w));
    }
}

TEST(FilterPieces, LocalRangeOfASinglePeak) {
    BilateralWorkspace ws;
    for (int w : {3, 5, 7, 9}) {
        std::vector<float> f(pixels, 0.0f);
        f[60 * columns + 80] = 5.0f;
        EXPECT_EQ(maxLocalRange(f.data(), rows, columns, w, ws), 5.0f) << "w " << w;
        // The first peak must be cleared, otherwise it would still yield 5 and hide a corner that
        // was missed.
        f[60 * columns + 80] = 0.0f;
        f[0] = 5.0f; // in the corner, where the windows are clipped
        EXPECT_EQ(maxLocalRange(f.data(), rows, columns, w, ws), 5.0f) << "w " << w;
    }
}

// The limit is on n, not on the result: C(21, 3) is just 1330, but 21! no longer fits a 64-bit
// integer while 20! does. Choosing more than there are gives 0, so -1 stays distinct as the error
// value.
TEST(FilterPieces, BinomialCoefficients) {
    EXPECT_EQ(binomialCoefficient(4, 2), 6);
    EXPECT_EQ(binomialCoefficient(20, 10), 184756);
    EXPECT_EQ(binomialCoefficient(1, 2), 0);
    EXPECT_EQ(binomialCoefficient(1, 0), 1);
    EXPECT_EQ(binomialCoefficient(21, 3), -1); // beyond exact factorials
}

// Covers an even window, one that is odd but too small, zero and a negative one. Unlike the
// too-wide range below, this error must not touch the output at all.
TEST(FilterEdges, InvalidWindowWritesMessageAndLeavesOutput) {
    const std::vector<float> f = randomImage(12, 0.0f, 7.0f);
    for (int w : {4, 1, 0, -3}) {
        std::vector<float> out(pixels, 42.0f);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(bilateralFilter(f.data(), out.data(), rows, columns, 20.0f, 30.0f, w, 0.01f),
                  FilterResult::invalidWindow);
        // Fetching the text also ends the capture, so each pass needs its own pair of calls. The
        // exact comparison also demands that the message appears once.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "window size has to be an odd value >= 3\n");
        EXPECT_EQ(out, std::vector<float>(pixels, 42.0f));
    }
}

// Averaging equal values must give back the same bits, not just a close number. The -1 fill proves
// that the output was really written.
TEST(FilterEdges, ConstantImageIsUnchanged) {
    for (float v : {0.0f, 3.25f, 7.4948f}) {
        const std::vector<float> f(pixels, v);
        for (int w : {3, 5, 7}) {
            std::vector<float> out(pixels, -1.0f);
            EXPECT_EQ(bilateralFilter(f.data(), out.data(), rows, columns, 20.0f, 30.0f, w, 0.01f), FilterResult::ok);
            EXPECT_EQ(firstDifference(out, f), pixels) << v << " w " << w;
        }
    }
}

// The status is not ok, yet the output must be a bit-exact copy of the input, so a caller still
// gets a usable image.
TEST(FilterEdges, TooWideRangePassesThrough) {
    const std::vector<float> f = randomImage(13, 0.0f, 400.0f); // would need about 70 terms
    std::vector<float> out(pixels, -1.0f);
    EXPECT_EQ(bilateralFilter(f.data(), out.data(), rows, columns, 20.0f, 30.0f, 5, 0.01f), FilterResult::rangeTooWide);
    EXPECT_EQ(firstDifference(out, f), pixels);
    std::vector<float> withInf = randomImage(14, 0.0f, 7.0f);
    // A single infinite pixel is enough to make the range too wide. Since out still holds the
    // previous image, the comparison below also shows that it was overwritten.
    withInf[500] = INFINITY;
    EXPECT_EQ(bilateralFilter(withInf.data(), out.data(), rows, columns, 20.0f, 30.0f, 5, 0.01f),
              FilterResult::rangeTooWide);
    EXPECT_EQ(firstDifference(out, withInf), pixels);
}

TEST(FilterEdges, FlatNeighbourhoodsAndBordersKeepTheirDistances) {
    // A flat image with one distant step: pixels whose window is flat keep
    // their value, and the border is not pulled towards the zeros outside.
    std::vector<float> f(pixels, 4.0f);
    for (int r = 0; r < rows; ++r)
        for (int c = 100; c < columns; ++c) f[std::size_t(r) * columns + c] = 6.0f;
    for (int w : {3, 5, 7}) {
        std::vector<float> out(pixels);
        ASSERT_EQ(bilateralFilter(f.data(), out.data(), rows, columns, 20.0f, 30.0f, w, 0.01f), FilterResult::ok);
        // The windows reach at most 3 pixels sideways, so columns 90 - w and 110 are well clear of
        // the step at column 100. The first and last rows and columns test the clipped windows.
        for (int r : {0, 60, rows - 1})
            for (int c : {0, 40, 90 - w, 110, columns - 1})
                EXPECT_NEAR(out[std::size_t(r) * columns + c], f[std::size_t(r) * columns + c], 1e-5f)
                    << r << "," << c << " w " << w;
        // At the step the range kernel keeps the two sides apart but not fully.
        EXPECT_GT(out[60 * columns + 99], 4.0f);
        // Column 99 is the last one at 4. Less than half of its window lies on the side at 6, for
        // example 3 of 7 columns, so the weighted mean has to stay below the midpoint 5.
        EXPECT_LT(out[60 * columns + 99], 5.0f);
    }
}

} // namespace
} // namespace vyo::test
