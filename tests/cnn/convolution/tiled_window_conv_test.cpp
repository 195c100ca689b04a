// The tiled form of 3 x 3 window convolutions against the window kernels' definition: each
// output within 1e-5 of the sum of its products' magnitudes (the scalar convolution of the
// absolute values), any split of the rows giving the bits of one call.
#include "cnn/convolution/tiled_window_conv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "cnn/convolution/conv_test_support.h"
#include "cnn/cpu_features.h"

namespace k = qel::cnn::kernels;

namespace {

struct TiledCase {
    int batches, in_h, in_w, in_c, out_c, pad;
    bool clamp;
};

// Whole and partial tiles, rows of more tiles than a product step takes, output channels in
// steps of 32 and 16, padding, several images.
const TiledCase kTiledCases[] = {
    {1, 31, 31, 32, 64, 0, true},   // last tiles give one row and column of four
    {2, 9, 13, 16, 16, 0, false},   // two images, a 7 x 11 output
    {1, 6, 6, 48, 48, 0, true},     // one whole tile, 32 + 16 output channels
    {1, 20, 37, 16, 80, 1, false},  // ten tiles a row
    {1, 3, 5, 16, 16, 1, true},     // one tile, mostly padding
};

k::WindowConvGeometry geometryOf(const TiledCase& c) {
    k::WindowConvGeometry g;
    g.batches = c.batches;
    g.in_h = c.in_h;
    g.in_w = c.in_w;
    g.in_c = c.in_c;
    g.out_c = c.out_c;
    g.filter_h = g.filter_w = 3;
    g.pad_top = g.pad_left = c.pad;
    g.out_h = c.in_h + 2 * c.pad - 2;
    g.out_w = c.in_w + 2 * c.pad - 2;
    if (c.clamp) g.clamp_min = 0.0f, g.clamp_max = 1.5f;
    return g;
}

std::vector<float> absolute(std::vector<float> v) {
    for (float& x : v) x = std::abs(x);
    return v;
}

}  // namespace

TEST(TiledWindowConv, MatchesTheWindowConvolutionOverAnyRowSplit) {
    if (!qel::cnn::hasAvx512()) GTEST_SKIP() << "the processor has no AVX-512";
    unsigned seed = 11;
    for (const TiledCase& c : kTiledCases) {
        const k::WindowConvGeometry g = geometryOf(c);
        SCOPED_TRACE(::testing::Message() << c.batches << "x" << c.in_h << "x" << c.in_w << " " << c.in_c << "->"
                                          << c.out_c << " pad " << c.pad);
        ASSERT_TRUE(k::tiledConvolutionFits(g));
        const std::vector<float> input = conv_test::randomFloats(std::size_t(g.batches) * g.in_h * g.in_w * g.in_c, seed++);
        const std::vector<float> filter = conv_test::randomFloats(std::size_t(g.out_c) * 9 * g.in_c, seed++);
        const std::vector<float> bias = conv_test::randomFloats(std::size_t(g.out_c), seed++);
        const std::size_t rows = k::outputRows(g), count = rows * g.out_w * g.out_c;
        std::vector<float> expected(count), magnitude(count), whole(count, -7.0f);
        k::scalar::convolve(g, input.data(), filter.data(), bias.data(), expected.data(), 0, rows);
        k::WindowConvGeometry unclamped = g;
        unclamped.clamp_min = -INFINITY;
        unclamped.clamp_max = INFINITY;
        k::scalar::convolve(unclamped, absolute(input).data(), absolute(filter).data(), absolute(bias).data(),
                            magnitude.data(), 0, rows);
        const k::TiledConvFilter tiled(g, filter.data(), bias.data());
        k::avx512::tiledConvolve(g, input.data(), tiled, whole.data(), 0, rows);
        for (std::size_t i = 0; i < count; ++i)
            ASSERT_LE(std::abs(whole[i] - expected[i]), 1e-5 * magnitude[i]) << "output " << i;
        for (std::size_t split = 1; split < rows; split += 3) {
            std::vector<float> parts(count, -7.0f);
            k::avx512::tiledConvolve(g, input.data(), tiled, parts.data(), 0, split);
            k::avx512::tiledConvolve(g, input.data(), tiled, parts.data(), split, rows);
            ASSERT_EQ(0, std::memcmp(whole.data(), parts.data(), count * sizeof(float))) << "split at row " << split;
        }
    }
}

// The tiled form is taken only where it beats the window kernels: not for outputs under two tiles a
// side nor for filters that leave half of this machine's second-level cache (the late layers of the
// age network; on a core with 512 KiB the emotion and age networks' layers too).
TEST(TiledWindowConv, PaysOnlyOnOutputsOfSeveralTilesWithACachedFilter) {
    const struct {
        TiledCase layer;
        bool several_tiles;
    } cases[] = {
        {{1, 31, 31, 32, 64, 0, true}, true},     // the emotion network's 29 x 29 layer
        {{1, 30, 30, 48, 64, 0, true}, true},     // the age network's 28 x 28 layer
        {{1, 9, 13, 16, 16, 0, false}, false},    // a 7 x 11 output
        {{1, 7, 7, 96, 192, 0, true}, false},     // a 5 x 5 output
        {{1, 3, 3, 256, 256, 0, true}, false},    // one pixel
        {{1, 34, 34, 512, 512, 0, true}, true},   // a 37.7 MB transformed filter
    };
    for (const auto& c : cases) {
        const k::WindowConvGeometry g = geometryOf(c.layer);
        const std::size_t filter_bytes = sizeof(float) * k::TiledConvFilter::kPoints *
                                         static_cast<std::size_t>(c.layer.in_c * c.layer.out_c);
        EXPECT_TRUE(k::tiledConvolutionFits(g));
        EXPECT_EQ(k::tiledConvolutionPays(g),
                  c.several_tiles && filter_bytes <= qel::cnn::secondLevelCacheBytes() / 2)
            << c.layer.in_h << "x" << c.layer.in_w << " " << c.layer.in_c << "->" << c.layer.out_c;
    }
}
