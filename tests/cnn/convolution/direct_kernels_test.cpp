/*
 * Holds the direct convolution kernels to two standards on the same seeded data. Each output must
 * equal, bit for bit, a plain loop that fixes the order of every rounding, and must also lie
 * within an error bound of a convolution done in double. The first catches a kernel that reorders
 * its sums, the second a reference that is itself wrong. A table of shapes drives both, at each
 * SIMD level the test selects.
 */
#include "cnn/convolution/direct_kernels.h"

#include <gtest/gtest.h>

#include <cmath>

#include "cnn/convolution/conv_test_support.h"

using namespace qel::cnn::meat_simd128::detail;

namespace {

struct DirectCase {
    std::size_t ci, co, rows, cols, pad_r, pad_c, kh, kw, dr, dc;
};

DirectGeometry geometry(const DirectCase& c) {
    // The output size is (size + 2 * padding - kernel) / step + 1, rounded down: 13 rows with
    // padding 3, kernel 2 and step 3 give 17 / 3 + 1 = 6. The values are unsigned, so the padded
    // input must be at least as large as the kernel.
    return {c.ci,    c.co,    c.rows,  c.cols,
            c.pad_r, c.pad_c, c.kh,    c.kw,
            c.dr,    c.dc,    (c.rows + 2 * c.pad_r - c.kh) / c.dr + 1,
            (c.cols + 2 * c.pad_c - c.kw) / c.dc + 1};
}

// The order of operations written out naively: bias, then per tap in row-major order the
// four-lane dot (or one fma for a single input channel) added to each covered output.
std::vector<float> orderedReference(const DirectGeometry& g, const std::vector<float>& x,
                                    const std::vector<float>& w, const std::vector<float>& b) {
    std::vector<float> y(g.out_rows * g.out_cols * g.out_channels);
    for (std::size_t p = 0; p < g.out_rows * g.out_cols; ++p)
        for (std::size_t o = 0; o < g.out_channels; ++o) y[p * g.out_channels + o] = b[o];
    for (std::size_t kr = 0; kr < g.kernel_rows; ++kr)
        for (std::size_t kc = 0; kc < g.kernel_cols; ++kc)
            for (std::size_t r = 0; r < g.out_rows; ++r)
                for (std::size_t c = 0; c < g.out_cols; ++c) {
                    // Signed arithmetic is needed because taps over the padding have negative
                    // positions: with padding 2, output row 0 and tap row 0 land on -2. Such taps
                    // are skipped, which amounts to zero padding.
                    const long sr = long(r * g.d_row + kr) - long(g.rows_padding);
                    const long sc = long(c * g.d_col + kc) - long(g.cols_padding);
                    if (sr < 0 || sc < 0 || sr >= long(g.in_rows) || sc >= long(g.in_cols)) continue;
                    for (std::size_t o = 0; o < g.out_channels; ++o) {
                        // Weights are ordered by tap, then output channel, then input channel, so
                        // the weights of one dot product lie together.
                        const float* wo = &w[((kr * g.kernel_cols + kc) * g.out_channels + o) * g.in_channels];
                        const float* xs = &x[(std::size_t(sr) * g.in_cols + std::size_t(sc)) * g.in_channels];
                        float& out = y[(r * g.out_cols + c) * g.out_channels + o];
                        // A single channel needs its own path, as the loop below reads four values
                        // at a time and would run into the neighbouring weights and pixels.
                        if (g.in_channels == 1) {
                            out = std::fma(wo[0], xs[0], out);
                            continue;
                        }
                        float l0 = 0, l1 = 0, l2 = 0, l3 = 0;
                        for (std::size_t i = 0; i < g.in_channels; i += 4) {
                            l0 = std::fma(wo[i], xs[i], l0);
                            l1 = std::fma(wo[i + 1], xs[i + 1], l1);
                            l2 = std::fma(wo[i + 2], xs[i + 2], l2);
                            l3 = std::fma(wo[i + 3], xs[i + 3], l3);
                        }
                        // The lanes are added in pairs before they join the output. Another
                        // grouping could round differently and break the bitwise match.
                        out = out + ((l0 + l1) + (l2 + l3));
                    }
                }
    return y;
}

// Exact convolution in double and the sum of absolute terms per output.
void exactConvolution(const DirectGeometry& g, const std::vector<float>& x, const std::vector<float>& w,
                      const std::vector<float>& b, std::vector<double>& value, std::vector<double>& magnitude) {
    const std::size_t n = g.out_rows * g.out_cols * g.out_channels;
    value.assign(n, 0);
    magnitude.assign(n, 0);
    for (std::size_t r = 0; r < g.out_rows; ++r)
        for (std::size_t c = 0; c < g.out_cols; ++c)
            for (std::size_t o = 0; o < g.out_channels; ++o) {
                const std::size_t at = (r * g.out_cols + c) * g.out_channels + o;
                value[at] = b[o];
                magnitude[at] = std::fabs(b[o]);
                for (std::size_t kr = 0; kr < g.kernel_rows; ++kr)
                    for (std::size_t kc = 0; kc < g.kernel_cols; ++kc) {
                        const long sr = long(r * g.d_row + kr) - long(g.rows_padding);
                        const long sc = long(c * g.d_col + kc) - long(g.cols_padding);
                        if (sr < 0 || sc < 0 || sr >= long(g.in_rows) || sc >= long(g.in_cols)) continue;
                        for (std::size_t i = 0; i < g.in_channels; ++i) {
                            // The product of two floats fits in a double without rounding, so only
                            // the additions can lose anything.
                            const double t =
                                double(w[((kr * g.kernel_cols + kc) * g.out_channels + o) * g.in_channels + i]) *
                                x[(std::size_t(sr) * g.in_cols + std::size_t(sc)) * g.in_channels + i];
                            value[at] += t;
                            // Absolute terms keep growing where the signed ones cancel, so the
                            // error bound stays meaningful for outputs near zero.
                            magnitude[at] += std::fabs(t);
                        }
                    }
            }
}

// Input channels must be 1 or a multiple of 4, because the reference steps through them by four.
const DirectCase kDirectCases[] = {
    {8, 8, 7, 7, 0, 0, 3, 3, 2, 2},     // 3 x 3 output
    {16, 24, 9, 11, 1, 2, 3, 3, 1, 1},  // rectangular, different paddings
    {1, 16, 10, 9, 2, 1, 5, 3, 1, 2},   // one input channel
    {32, 16, 5, 5, 0, 0, 1, 1, 1, 1},   // 1 x 1
    {24, 8, 13, 6, 3, 3, 2, 4, 3, 1},   // padding wider than the kernel reach on a side
    {8, 32, 1, 1, 2, 2, 5, 5, 1, 1},    // one input pixel, everything else padding
};

}  // namespace

TEST(DirectConvolutionKernels, FollowTheOrderedReferenceBitForBitAndConvolve) {
    unsigned seed = 1;
    for (const DirectCase& c : kDirectCases) {
        const DirectGeometry g = geometry(c);
        const auto x = conv_test::randomFloats(c.rows * c.cols * c.ci, seed++);
        const auto w = conv_test::randomFloats(c.kh * c.kw * c.ci * c.co, seed++);
        const auto b = conv_test::randomFloats(c.co, seed++);
        const auto expected = orderedReference(g, x, w, b);
        std::vector<double> exact, magnitude;
        exactConvolution(g, x, w, b, exact, magnitude);
        // Counts the roundings per output: in each tap ci / 4 chained steps in a lane, two to join
        // the lanes and one to add to the output. The first case gives 9 * (2 + 3) = 45, a
        // relative bound of about 2.7e-6.
        const double depth = double(c.kh * c.kw * (c.ci / 4 + 3));

        std::vector<SimdLevel> levels{SimdLevel::Scalar};
        // The scalar kernel is tested on every machine, the AVX2 one only where it is the best
        // level reported.
        if (bestSimdLevel() == SimdLevel::Avx2Fma) levels.push_back(SimdLevel::Avx2Fma);
        for (SimdLevel level : levels) {
            // Filled with NaN so that an output left unwritten, or added to its old content, fails
            // the comparison.
            std::vector<float> y(expected.size(), std::nanf(""));
            directConvolutionRaw(level, g, x.data(), w.data(), b.data(), y.data());
            for (std::size_t i = 0; i < y.size(); ++i) {
                ASSERT_TRUE(conv_test::sameBits(y[i], expected[i]))
                    << "case ci=" << c.ci << " kh=" << c.kh << " level " << int(level) << " at " << i << ": "
                    << y[i] << " vs " << expected[i];
                ASSERT_NEAR(y[i], exact[i], conv_test::gamma(std::size_t(depth)) * magnitude[i]);
            }
        }
    }
}
