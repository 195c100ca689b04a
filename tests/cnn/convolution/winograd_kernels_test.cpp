/*
 * Checks the tiled convolution steps on seeded random problems: the AVX2/FMA path against the
 * scalar one bit for bit, the whole chain against direct convolution within a rounding bound, and
 * the sign of zero results. makeProblem prepares geometry, data and transformed kernels; run then
 * chains input transform, products and output transform, handing each result to the next step.
 * tiledMagnitudes repeats the algorithm in doubles on absolute values to give the bound its scale.
 * A separate test pins the order in which the transforms take their taps.
 */
#include "cnn/convolution/winograd_kernels.h"

#include <gtest/gtest.h>

#include <cmath>

#include "cnn/convolution/conv_test_support.h"
#include "cnn/convolution/direct_kernels.h"

using namespace qel::cnn::meat_simd128::detail;
namespace winograd = qel::cnn::meat_simd128::winograd;

namespace {

// The key is 1000 times the output tile side plus the kernel side: 4003 makes 4 x 4 outputs from 6
// x 6 tiles, 6 being 4 + 3 - 1, while 6003 and 4005 both use 8 x 8 tiles. It must be a key
// findConfig knows, as makeProblem dereferences the result directly.
struct WinogradCase {
    int key;
    std::size_t ci, co;
    int input_n, padding;
};

const WinogradCase kWinogradCases[] = {
    {4003, 8, 16, 16, 1},   // whole tiles
    {4003, 16, 8, 9, 0},    // output 7: the last tile sticks out
    {6003, 8, 8, 17, 1},    // output 17: the last tiles give 5 of 6 rows and columns
    {6003, 24, 16, 18, 1},  // output 18
    {4005, 8, 8, 10, 2},    // 5 x 5
    {4005, 16, 8, 11, 0},   // 5 x 5 without padding
};

// tkernels holds one transformed kernel per output channel and tkernel_ptrs points into those
// buffers. Moving a Problem keeps the buffers in place, but the pointers of a copy would still
// lead into the original.
struct Problem {
    WinogradGeometry g;
    std::vector<float> input, weights, bias;  // weights in the layer's order
    std::vector<std::vector<float>> tkernels;
    std::vector<const float*> tkernel_ptrs;
};

Problem makeProblem(const WinogradCase& c, unsigned seed) {
    const auto& cfg = *winograd::findConfig(c.key);
    const int output_n = c.input_n + 2 * c.padding - cfg.r + 1;
    Problem p{makeWinogradGeometry(cfg, c.ci, c.co, c.input_n, output_n, c.padding), {}, {}, {}, {}, {}};
    p.input = conv_test::randomFloats(std::size_t(c.input_n * c.input_n) * c.ci, seed);
    p.weights = conv_test::randomFloats(std::size_t(cfg.r * cfg.r) * c.ci * c.co, seed + 1);
    p.bias = conv_test::randomFloats(c.co, seed + 2);
    // Weights are stored by tap, output channel, then input channel, while the transform takes one
    // output channel at a time. With ci 8 and co 16, tap 1, output 2, input 3 moves from (1 * 16 +
    // 2) * 8 + 3 = 147 to 1 * 8 + 3 = 11.
    for (std::size_t o = 0; o < c.co; ++o) {
        std::vector<float> kernel(std::size_t(cfg.r * cfg.r) * c.ci);
        for (int tap = 0; tap < cfg.r * cfg.r; ++tap)
            for (std::size_t i = 0; i < c.ci; ++i)
                kernel[std::size_t(tap) * c.ci + i] = p.weights[(std::size_t(tap) * c.co + o) * c.ci + i];
        p.tkernels.emplace_back(std::size_t(cfg.in_tile * cfg.in_tile) * c.ci);
        transformKernelRaw(cfg, c.ci, kernel.data(), p.tkernels.back().data());
    }
    for (const auto& t : p.tkernels) p.tkernel_ptrs.push_back(t.data());
    return p;
}

struct Planes {
    std::vector<float> tinput, product, output;
};

Planes run(SimdLevel level, const Problem& p) {
    const auto& g = p.g;
    // Starting from NaN exposes cells a step leaves unwritten: a NaN read later spreads through
    // the sums, and one in the output fails ASSERT_NEAR against the direct result.
    Planes s{std::vector<float>(std::size_t(g.tn * g.tn) * g.in_channels, std::nanf("")),
             std::vector<float>(std::size_t(g.tn * g.tn) * g.out_channels, std::nanf("")),
             std::vector<float>(std::size_t(g.output_n * g.output_n) * g.out_channels, std::nanf(""))};
    transformInputRaw(level, g, p.input.data(), s.tinput.data());
    productsRaw(level, g, s.tinput.data(), p.tkernel_ptrs.data(), s.product.data());
    transformOutputRaw(level, g, s.product.data(), p.bias.data(), s.output.data());
    return s;
}

// n x n matrix M (row-major) -> |L| |M| |L|^T with L of size rows x n.
std::vector<double> absSandwich(const float* L, int rows, int n, const std::vector<double>& m) {
    // The entries of m are used as they are, so callers pass absolute values. A 4 x 6 L reduces a
    // 6 x 6 matrix to 4 x 4, and a 6 x 3 one expands 3 x 3 to 6 x 6.
    std::vector<double> lm(std::size_t(rows * n), 0), out(std::size_t(rows * rows), 0);
    for (int u = 0; u < rows; ++u)
        for (int k = 0; k < n; ++k)
            for (int j = 0; j < n; ++j) lm[std::size_t(u * n + j)] += std::fabs(L[u * n + k]) * m[std::size_t(k * n + j)];
    for (int u = 0; u < rows; ++u)
        for (int v = 0; v < rows; ++v)
            for (int j = 0; j < n; ++j) out[std::size_t(u * rows + v)] += lm[std::size_t(u * n + j)] * std::fabs(L[v * n + j]);
    return out;
}

// Per output value, the tiled algorithm run on absolute values: every intermediate of the
// float computation is bounded by these magnitudes, so its error is at most gamma(depth) times them.
std::vector<double> tiledMagnitudes(const Problem& p) {
    const auto& g = p.g;
    const auto& cfg = *g.config;
    const int in = cfg.in_tile, r = cfg.r, m = cfg.m;
    std::vector<double> result(std::size_t(g.output_n * g.output_n) * g.out_channels, 0);
    std::vector<std::vector<double>> u(g.out_channels * g.in_channels);
    for (std::size_t o = 0; o < g.out_channels; ++o)
        for (std::size_t i = 0; i < g.in_channels; ++i) {
            std::vector<double> k(std::size_t(r * r));
            for (int tap = 0; tap < r * r; ++tap)
                k[std::size_t(tap)] = std::fabs(p.weights[(std::size_t(tap) * g.out_channels + o) * g.in_channels + i]);
            u[o * g.in_channels + i] = absSandwich(cfg.g, in, r, k);
        }
    std::vector<float> at_transposed(std::size_t(m * in));
    for (int ti = 0; ti < g.tiles; ++ti)
        for (int tj = 0; tj < g.tiles; ++tj) {
            std::vector<std::vector<double>> v(g.in_channels);
            for (std::size_t i = 0; i < g.in_channels; ++i) {
                std::vector<double> d(std::size_t(in * in), 0);
                for (int s = 0; s < in; ++s)
                    for (int t = 0; t < in; ++t) {
                        // Tiles advance by m but read a wider window, so neighbours overlap. With
                        // m 4, in 6 and padding 1, tile 1 reads rows 3 to 8 for output rows 4 to
                        // 7. Positions outside the input keep the zero already in d, which is the
                        // padding.
                        const int row = ti * m - g.padding + s, col = tj * m - g.padding + t;
                        if (row >= 0 && col >= 0 && row < g.input_n && col < g.input_n)
                            d[std::size_t(s * in + t)] = std::fabs(p.input[std::size_t(row * g.input_n + col) * g.in_channels + i]);
                    }
                v[i] = absSandwich(cfg.bt, in, in, d);
            }
            for (std::size_t o = 0; o < g.out_channels; ++o) {
                std::vector<double> prod(std::size_t(in * in), 0);
                for (std::size_t i = 0; i < g.in_channels; ++i)
                    for (std::size_t k = 0; k < prod.size(); ++k) prod[k] += u[o * g.in_channels + i][k] * v[i][k];
                const auto y = absSandwich(cfg.at, m, in, prod);
                for (int a = 0; a < m; ++a)
                    for (int b = 0; b < m; ++b) {
                        // An output position belongs to one tile alone, so plain assignment is
                        // enough. With output side 7 and m 4, tile 1 also computes row 7, which is
                        // dropped because the last row is 6.
                        const int row = ti * m + a, col = tj * m + b;
                        if (row < g.output_n && col < g.output_n)
                            result[std::size_t(row * g.output_n + col) * g.out_channels + o] =
                                y[std::size_t(a * m + b)] + std::fabs(p.bias[o]);
                    }
            }
        }
    return result;
}

void expectSameBits(const std::vector<float>& a, const std::vector<float>& b, const char* what, int key) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i)
        ASSERT_TRUE(conv_test::sameBits(a[i], b[i])) << what << " of " << key << " at " << i << ": " << a[i] << " vs " << b[i];
}

}  // namespace

// The order in which the tile transforms add their taps, written out here rather than taken from
// the table both paths share: blocks of two rows by three columns (6 x 6) or two by two (8 x 8),
// blocks of columns outer, pairs of rows inner, column by column within a block.
TEST(WinogradKernels, TileTransformsAddTheirTapsInBlockOrder) {
    // Entries are row * 6 + column. The first block takes column 0 of rows 0 and 1 (0, 6), then
    // columns 1 and 2; the next starts at row 2 (12, 18), and column 3 follows once all six rows
    // are done (3, 9). Floating-point sums depend on their order, so a reordering can change
    // result bits.
    const std::vector<int> six = {
        0, 6, 1, 7, 2, 8,        12, 18, 13, 19, 14, 20,  24, 30, 25, 31, 26, 32,
        3, 9, 4, 10, 5, 11,      15, 21, 16, 22, 17, 23,  27, 33, 28, 34, 29, 35};
    const std::vector<int> eight = {
        0, 8, 1, 9,    16, 24, 17, 25,  32, 40, 33, 41,  48, 56, 49, 57,
        2, 10, 3, 11,  18, 26, 19, 27,  34, 42, 35, 43,  50, 58, 51, 59,
        4, 12, 5, 13,  20, 28, 21, 29,  36, 44, 37, 45,  52, 60, 53, 61,
        6, 14, 7, 15,  22, 30, 23, 31,  38, 46, 39, 47,  54, 62, 55, 63};
    const auto six_table = winograd::blockOrder<6>();
    const auto eight_table = winograd::blockOrder<8>();
    EXPECT_EQ(std::vector<int>(six_table.begin(), six_table.end()), six);
    EXPECT_EQ(std::vector<int>(eight_table.begin(), eight_table.end()), eight);
    // tile_order is a bare pointer whose length follows from the tile: 36 entries for 4003, 64 for
    // the two configurations with 8 x 8 tiles.
    for (const auto& [key, order] : {std::pair{4003, &six}, std::pair{6003, &eight}, std::pair{4005, &eight}}) {
        const int* used = winograd::findConfig(key)->tile_order;
        EXPECT_EQ(std::vector<int>(used, used + order->size()), *order) << key;
    }
}

TEST(WinogradKernels, VectorStepsMatchTheReferenceBitForBit) {
    if (bestSimdLevel() != SimdLevel::Avx2Fma) GTEST_SKIP() << "no AVX2/FMA on this processor";
    unsigned seed = 100;
    for (const WinogradCase& c : kWinogradCases) {
        // makeProblem uses seed, seed + 1 and seed + 2, so steps of 3 give the cases separate
        // seeds.
        const Problem p = makeProblem(c, seed += 3);
        const Planes scalar = run(SimdLevel::Scalar, p);
        const Planes vector = run(SimdLevel::Avx2Fma, p);
        // Both runs feed each step with their own earlier result, so a difference in the input
        // transform can carry into the later planes. Checking in pipeline order reports the
        // earliest differing step first.
        expectSameBits(vector.tinput, scalar.tinput, "transformed input", c.key);
        expectSameBits(vector.product, scalar.product, "product", c.key);
        expectSameBits(vector.output, scalar.output, "output", c.key);
    }
}

TEST(WinogradKernels, EqualDirectConvolutionWithinTheRoundingOfTheirMagnitudes) {
    unsigned seed = 200;
    for (const WinogradCase& c : kWinogradCases) {
        const Problem p = makeProblem(c, seed += 3);
        const auto& g = p.g;
        const int r = g.config->r, in = g.config->in_tile;
        const DirectGeometry d{c.ci, c.co, std::size_t(c.input_n), std::size_t(c.input_n),
                               std::size_t(c.padding), std::size_t(c.padding), std::size_t(r), std::size_t(r),
                               1, 1, std::size_t(g.output_n), std::size_t(g.output_n)};
        std::vector<float> direct(std::size_t(g.output_n * g.output_n) * c.co);
        directConvolutionRaw(SimdLevel::Scalar, d, p.input.data(), p.weights.data(), p.bias.data(), direct.data());
        const auto magnitude = tiledMagnitudes(p);
        // Chained roundings: coefficients, kernel transform, input transform, dot, output transform,
        // plus the direct routine's own.
        const std::size_t depth = 4 + std::size_t(r * r) + 2 * std::size_t(in * in) + c.ci / 4 + 3 +
                                  std::size_t(r * r) * (c.ci / 4 + 3);
        // For key 4003 with 8 input channels depth is 4 + 9 + 72 + 2 + 3 + 9 * (2 + 3) = 135. The
        // tolerance follows the magnitude at the same position, so outputs that cancel to nearly
        // zero are still judged by the size of their terms.
        for (SimdLevel level : {SimdLevel::Scalar, bestSimdLevel()}) {
            const auto tiled = run(level, p).output;
            for (std::size_t i = 0; i < tiled.size(); ++i)
                ASSERT_NEAR(tiled[i], direct[i], conv_test::gamma(depth) * magnitude[i])
                    << "key " << c.key << " at " << i;
        }
    }
}

// A -0 bias with a product whose only +0 values meet zero coefficients: the reference turns
// the -0 into +0 there, and the vector path must too.
TEST(WinogradKernels, NegativeZeroBiasKeepsTheSignOfZeroResults) {
    if (bestSimdLevel() != SimdLevel::Avx2Fma) GTEST_SKIP() << "no AVX2/FMA on this processor";
    for (const WinogradCase& c : kWinogradCases) {
        const Problem p = makeProblem(c, 400);
        const auto& g = p.g;
        const int in = g.config->in_tile;
        std::vector<float> product(std::size_t(g.tn * g.tn) * g.out_channels);
        // Within a tile only the last row and column hold +0. In round-to-nearest -0 + -0 stays -0
        // while adding +0 gives +0, so a path that skipped zero coefficients would leave the -0
        // bias unchanged at output (0, 0).
        for (int row = 0; row < g.tn; ++row)
            for (int col = 0; col < g.tn; ++col)
                for (std::size_t o = 0; o < g.out_channels; ++o)
                    product[std::size_t(row * g.tn + col) * g.out_channels + o] =
                        row % in == in - 1 || col % in == in - 1 ? 0.f : -0.f;
        std::vector<float> bias(g.out_channels, -0.f);
        bias[1] = 0.5f;
        std::vector<float> scalar(std::size_t(g.output_n * g.output_n) * g.out_channels), vector(scalar.size());
        transformOutputRaw(SimdLevel::Scalar, g, product.data(), bias.data(), scalar.data());
        transformOutputRaw(SimdLevel::Avx2Fma, g, product.data(), bias.data(), vector.data());
        EXPECT_TRUE(std::signbit(scalar[1]) == false && std::signbit(scalar[0]) == false);  // (0, 0) flips to +0
        expectSameBits(vector, scalar, "output", c.key);
    }
}
