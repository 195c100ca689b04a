// The convolutions whose order of additions is free, scalar, AVX2/FMA and AVX-512, against a float64
// evaluation: each output within 1e-5 of the sum of its products' magnitudes.
#include "cnn/cpu_features.h"
#include "cnn/layers/kernels/range_checks.h"
#include "cnn/layers/kernels/window_conv_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace k = qel::cnn::kernels;

namespace {

std::vector<float> randomValues(std::size_t n, std::mt19937& rng) {
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = dist(rng);
    return v;
}

// Exact values (double) and the sums of |products| of the outputs. A full convolution reads
// every input channel i; a depthwise one (multiplier > 0) reads channel o / multiplier, i = 0.
struct Expected {
    std::vector<double> value, magnitude;
};

template <class Weight>
Expected evaluate(const k::WindowConvGeometry& g, const std::vector<float>& input, const float* bias, int multiplier,
                  Weight weight, const std::vector<float>* residual = nullptr,
                  const std::vector<float>* slopes = nullptr) {
    Expected e;
    for (int n = 0; n < g.batches; ++n)
        for (int oy = 0; oy < g.out_h; ++oy)
            for (int ox = 0; ox < g.out_w; ++ox)
                for (int o = 0; o < g.out_c; ++o) {
                    double sum = bias ? bias[o] : 0.0, magnitude = bias ? std::abs(bias[o]) : 0.0;
                    for (int ky = 0; ky < g.filter_h; ++ky)
                        for (int kx = 0; kx < g.filter_w; ++kx) {
                            const int y = oy * g.stride_h - g.pad_top + ky * g.dilation_h;
                            const int x = ox * g.stride_w - g.pad_left + kx * g.dilation_w;
                            if (y < 0 || y >= g.in_h || x < 0 || x >= g.in_w) continue;
                            for (int i = 0; i < (multiplier > 0 ? 1 : g.in_c); ++i) {
                                const int c = multiplier > 0 ? o / multiplier : i;
                                const double p = double(input[((std::size_t(n) * g.in_h + y) * g.in_w + x) * g.in_c + c]) *
                                                 weight(o, ky, kx, i);
                                sum += p;
                                magnitude += std::abs(p);
                            }
                        }
                    if (multiplier == 0) {
                        sum *= g.scale;
                        magnitude *= std::abs(g.scale);
                    }
                    if (residual) {
                        const double r = (*residual)[e.value.size()];
                        sum += r;
                        magnitude += std::abs(r);
                    }
                    if (slopes && sum < 0) {
                        sum *= (*slopes)[o];
                        magnitude *= std::max(1.0, std::abs(double((*slopes)[o])));
                    }
                    e.value.push_back(std::min<double>(std::max<double>(sum, g.clamp_min), g.clamp_max));
                    e.magnitude.push_back(magnitude);
                }
    return e;
}

void expectClose(const std::vector<float>& actual, const Expected& e) {
    ASSERT_EQ(actual.size(), e.value.size());
    for (std::size_t i = 0; i < actual.size(); ++i)
        ASSERT_LE(std::abs(actual[i] - e.value[i]), 1e-5 * e.magnitude[i] + 1e-30) << "output " << i;
}

k::WindowConvGeometry randomGeometry(std::mt19937& rng, int trial) {
    k::WindowConvGeometry g;
    g.batches = 1 + trial % 2;
    g.in_h = 1 + static_cast<int>(rng() % 9);
    g.in_w = 1 + static_cast<int>(rng() % 13);
    g.in_c = 1 + static_cast<int>(rng() % 37);
    g.filter_h = 1 + static_cast<int>(rng() % 4);
    g.filter_w = 1 + static_cast<int>(rng() % 4);
    if (trial % 3 == 0) g.filter_h = g.filter_w = 3;  // the depthwise kernel's register path
    g.stride_h = 1 + static_cast<int>(rng() % 2);
    g.stride_w = 1 + static_cast<int>(rng() % 3);
    g.dilation_h = trial % 3 == 0 ? 1 : 1 + static_cast<int>(rng() % 2);
    g.dilation_w = trial % 3 == 0 ? 1 : 1 + static_cast<int>(rng() % 2);
    g.pad_top = static_cast<int>(rng() % 3);
    g.pad_left = static_cast<int>(rng() % 3);
    g.out_h = 1 + static_cast<int>(rng() % 6);
    g.out_w = 1 + static_cast<int>(rng() % 15);
    if (trial % 4 == 1) g.clamp_min = -0.5f, g.clamp_max = 2.0f;
    return g;
}

// A layer of square windows (filter x filter, one stride, padding and dilation both ways) over
// in_h x in_w images; output sizes follow, the clamp keeps the positive part.
k::WindowConvGeometry squareWindows(int batches, int in_h, int in_w, int in_c, int out_c, int filter, int stride,
                                    int pad, int dilation = 1) {
    k::WindowConvGeometry g;
    g.batches = batches;
    g.in_h = in_h;
    g.in_w = in_w;
    g.in_c = in_c;
    g.out_c = out_c;
    g.filter_h = g.filter_w = filter;
    g.stride_h = g.stride_w = stride;
    g.dilation_h = g.dilation_w = dilation;
    g.pad_top = g.pad_left = pad;
    g.out_h = (in_h + 2 * pad - dilation * (filter - 1) - 1) / stride + 1;
    g.out_w = (in_w + 2 * pad - dilation * (filter - 1) - 1) / stride + 1;
    g.clamp_min = 0.0f;
    return g;
}

TEST(WindowConvKernels, ConvolutionMatchesExactSums) {
    std::mt19937 rng(7);
    for (int trial = 0; trial < 60; ++trial) {
        SCOPED_TRACE(trial);
        k::WindowConvGeometry g = randomGeometry(rng, trial);
        g.out_c = 1 + static_cast<int>(rng() % 40);
        if (trial % 7 == 3) g.out_c = 64 * (1 + trial % 2);  // the AVX-512 kernel's widest tiles
        if (trial % 7 == 5) g.out_c = 48 * (1 + 2 * (trial % 2));  // its tiles of three vectors
        const auto input = randomValues(std::size_t(g.batches) * g.in_h * g.in_w * g.in_c, rng);
        const auto filter = randomValues(std::size_t(g.out_c) * g.filter_h * g.filter_w * g.in_c, rng);
        const auto bias = randomValues(std::size_t(g.out_c), rng);
        const float* b = trial % 5 == 0 ? nullptr : bias.data();
        auto weight = [&](int o, int ky, int kx, int i) {
            return double(filter[((std::size_t(o) * g.filter_h + ky) * g.filter_w + kx) * g.in_c + i]);
        };
        // Every other trial adds a residual before the clamp; every third scales negative sums
        // by their channel's slope (and clamps nothing); every fourth multiplies the sums by one
        // value first.
        std::vector<float> residual, slopes;
        if (trial % 4 == 3) g.scale = trial % 8 == 3 ? -1.75f : 0.3f;
        if (trial % 2 == 1) residual = randomValues(k::outputRows(g) * g.out_w * g.out_c, rng);
        if (trial % 3 == 2) {
            slopes = randomValues(std::size_t(g.out_c), rng);
            g.clamp_min = -std::numeric_limits<float>::infinity();
            g.clamp_max = std::numeric_limits<float>::infinity();
        }
        const float* sloped = slopes.empty() ? nullptr : slopes.data();
        const Expected e = evaluate(g, input, b, 0, weight, residual.empty() ? nullptr : &residual,
                                    slopes.empty() ? nullptr : &slopes);
        const float* added = residual.empty() ? nullptr : residual.data();
        std::vector<float> actual(e.value.size(), -7.0f);
        k::scalar::convolve(g, input.data(), filter.data(), b, actual.data(), 0, k::outputRows(g), added, sloped);
        expectClose(actual, e);
        const auto packed = [&](int width) {
            auto filter_pack = std::make_unique<k::PackedConvFilter>(g, filter.data(), b, width);
            if (sloped) filter_pack->setSlopes(sloped);
            return filter_pack;
        };
        if (qel::cnn::hasAvx2Fma()) {
            std::fill(actual.begin(), actual.end(), -7.0f);
            k::avx2::convolve(g, input.data(), *packed(k::avx2FilterWidth(g.out_c)), actual.data(), 0, k::outputRows(g),
                              added);
            expectClose(actual, e);
        }
        if (qel::cnn::hasAvx512()) {
            std::fill(actual.begin(), actual.end(), -7.0f);
            k::avx512::convolve(g, input.data(), *packed(k::avx512FilterWidth(g)), actual.data(), 0,
                                k::outputRows(g), added);
            expectClose(actual, e);
        }
    }
}

// Small networks' layers (few input channels, small maps): the vector paths' tiles run across
// row ends (and, for 1 x 1 windows, across images) and read whole window rows where they lie
// inside, or each dilated cell (leaving out the taps that fall outside for every pixel of a tile,
// as most do on the smallest maps). Any split of the rows (as threads share them) gives the same
// bits as one call, and so do the AVX-512 path's tiles of one vector (each pixel is summed in
// the same order in every kind of tile).
TEST(WindowConvKernels, SmallLayersMatchExactSumsOverAnyRowSplit) {
    struct Layer {
        int size, in_c, out_c, stride, pad, filter = 3, dilation = 1;
    };
    const Layer layers[] = {{41, 1, 16, 2, 1}, {41, 3, 16, 2, 1},        {30, 16, 32, 2, 1},       {14, 32, 64, 2, 1},
                            {7, 64, 64, 1, 1}, {9, 3, 24, 1, 0},         {26, 5, 48, 1, 0},        {13, 16, 32, 1, 0, 1},
                            {5, 24, 8, 1, 0, 1}, {12, 16, 16, 1, 2, 3, 2}, {11, 8, 12, 1, 0, 3, 3},
                            {40, 16, 16, 1, 2, 3, 2}, {45, 8, 16, 2, 3, 3, 3}, {30, 1, 48, 1, 0},
                            {9, 7, 144, 1, 1}, {6, 20, 48, 1, 1, 1}, {1, 64, 64, 1, 1}, {3, 8, 32, 1, 2, 5},
                            {2, 16, 64, 1, 1}};
    std::mt19937 rng(17);
    for (const Layer& l : layers) {
        SCOPED_TRACE(::testing::Message() << l.size << " " << l.in_c << "->" << l.out_c << " window " << l.filter
                                          << " dilation " << l.dilation);
        const k::WindowConvGeometry g =
            squareWindows(2, l.size, l.size, l.in_c, l.out_c, l.filter, l.stride, l.pad, l.dilation);
        const auto input = randomValues(std::size_t(g.batches) * g.in_h * g.in_w * g.in_c, rng);
        const auto filter = randomValues(std::size_t(g.out_c) * l.filter * l.filter * g.in_c, rng);
        const auto bias = randomValues(std::size_t(g.out_c), rng);
        const Expected e = evaluate(g, input, bias.data(), 0, [&](int o, int ky, int kx, int i) {
            return double(filter[((std::size_t(o) * l.filter + ky) * l.filter + kx) * g.in_c + i]);
        });
        const std::size_t rows = k::outputRows(g);
        // The bits of one call in `whole`.
        auto check = [&](auto convolve, int width, std::vector<float>& whole) {
            const k::PackedConvFilter packed(g, filter.data(), bias.data(), width);
            whole.assign(e.value.size(), -7.0f);
            std::vector<float> split(e.value.size(), -7.0f);
            convolve(g, input.data(), packed, whole.data(), 0, rows, nullptr);
            expectClose(whole, e);
            for (const std::size_t cut : {std::size_t(1), rows / 3, rows / 2 + 1, rows - 1}) {
                std::fill(split.begin(), split.end(), -7.0f);
                convolve(g, input.data(), packed, split.data(), 0, cut, nullptr);
                convolve(g, input.data(), packed, split.data(), cut, rows, nullptr);
                ASSERT_EQ(0, std::memcmp(whole.data(), split.data(), whole.size() * sizeof(float))) << "cut " << cut;
            }
        };
        std::vector<float> wide, narrow;
        if (qel::cnn::hasAvx2Fma()) check(k::avx2::convolve, k::avx2FilterWidth(g.out_c), wide);
        if (qel::cnn::hasAvx512()) {
            check(k::avx512::convolve, k::avx512FilterWidth(g), wide);
            check(k::avx512::convolve, 16, narrow);
            ASSERT_EQ(0, std::memcmp(wide.data(), narrow.data(), wide.size() * sizeof(float))) << "tiles of one vector";
        }
    }
}

// A layer of geometry `g` with random values; with `ends`, a residual and slopes too (the caller
// sets the scale and clamp). `expected` holds its exact sums.
struct EndedLayer {
    std::vector<float> input, filter, bias, residual, slopes;
    Expected expected;
};

EndedLayer endedLayer(const k::WindowConvGeometry& g, bool ends, std::mt19937& rng) {
    EndedLayer l;
    l.input = randomValues(std::size_t(g.batches) * g.in_h * g.in_w * g.in_c, rng);
    l.filter = randomValues(std::size_t(g.out_c) * g.filter_h * g.filter_w * g.in_c, rng);
    l.bias = randomValues(std::size_t(g.out_c), rng);
    if (ends) {
        l.residual = randomValues(k::outputRows(g) * g.out_w * g.out_c, rng);
        l.slopes = randomValues(std::size_t(g.out_c), rng);
    }
    l.expected = evaluate(
        g, l.input, l.bias.data(), 0,
        [&](int o, int ky, int kx, int i) {
            return double(l.filter[((std::size_t(o) * g.filter_h + ky) * g.filter_w + kx) * g.in_c + i]);
        },
        ends ? &l.residual : nullptr, ends ? &l.slopes : nullptr);
    return l;
}

// A vector path (k::avx2::convolve or k::avx512::convolve) with the filter packed at `width`: all
// rows within the exact sums, and every split of the rows in two the same bits. The output of
// one call.
template <class Convolve>
std::vector<float> overAnyRowSplit(Convolve convolve, const k::WindowConvGeometry& g, const EndedLayer& l, int width) {
    k::PackedConvFilter packed(g, l.filter.data(), l.bias.data(), width);
    if (!l.slopes.empty()) packed.setSlopes(l.slopes.data());
    const float* added = l.residual.empty() ? nullptr : l.residual.data();
    const std::size_t rows = k::outputRows(g);
    std::vector<float> whole(l.expected.value.size(), -7.0f), split(whole.size(), -7.0f);
    convolve(g, l.input.data(), packed, whole.data(), 0, rows, added);
    expectClose(whole, l.expected);
    for (std::size_t cut = 1; cut < rows; ++cut) {
        std::fill(split.begin(), split.end(), -7.0f);
        convolve(g, l.input.data(), packed, split.data(), 0, cut, added);
        convolve(g, l.input.data(), packed, split.data(), cut, rows, added);
        EXPECT_EQ(0, std::memcmp(whole.data(), split.data(), whole.size() * sizeof(float))) << "cut " << cut;
    }
    return whole;
}

// Rows of 96 and more output pixels in 16 channels go in tiles of their own row on the AVX-512
// path: whole tiles read a step apart over the pixels whose windows lie inside (the last one
// overlapping the one before), smaller ones at the edges. With a residual, slopes or a scale, or
// fewer than 16 channels, the sums end as in small tiles; any split of the rows gives the same
// bits as one call.
TEST(WindowConvKernels, LongRowsOfSixteenChannelsMatchExactSums) {
    if (!qel::cnn::hasAvx512()) GTEST_SKIP() << "the processor has no AVX-512";
    struct Layer {
        int in_w, in_c, out_c, stride, pad, filter;
        bool ends;  // residual, slopes and scale
    };
    const Layer layers[] = {{199, 3, 16, 2, 1, 3, false}, {101, 5, 16, 1, 1, 3, true}, {130, 3, 13, 1, 0, 3, false},
                            {194, 8, 16, 2, 0, 3, true},  {120, 4, 16, 1, 2, 5, false}};
    std::mt19937 rng(23);
    for (const Layer& l : layers) {
        SCOPED_TRACE(::testing::Message() << l.in_w << " wide, " << l.in_c << "->" << l.out_c << " stride " << l.stride
                                          << " pad " << l.pad);
        k::WindowConvGeometry g = squareWindows(1, 4, l.in_w, l.in_c, l.out_c, l.filter, l.stride, l.pad);
        ASSERT_GE(g.out_w, 96);
        if (l.ends) g.clamp_min = -std::numeric_limits<float>::infinity();
        if (l.ends) g.scale = 0.75f;
        overAnyRowSplit(k::avx512::convolve, g, endedLayer(g, l.ends, rng), k::avx512FilterWidth(g));
    }
}

// Layers of a few output channels over long windows go, on the AVX-512 path, along the input
// channels (filter width 1): a pixel's lanes are the same whether its taps are window rows or
// cells, so any split of the rows and the padding written out give the bits of one call. Input
// channels that end in a part vector, dilation, strides, windows mostly outside a one-pixel
// output, 1 x 1 windows read a step apart, and the sums' ends (scale, residual, slopes).
TEST(WindowConvKernels, FewOutputChannelsMatchExactSumsOverAnyRowSplit) {
    if (!qel::cnn::hasAvx512()) GTEST_SKIP() << "the processor has no AVX-512";
    struct Layer {
        int size, in_c, out_c, filter, stride, pad, dilation;
        bool ends;
    };
    const Layer layers[] = {{8, 256, 7, 3, 1, 1, 1, false},  {9, 120, 3, 3, 1, 0, 1, true}, {11, 64, 8, 5, 2, 2, 1, false},
                            {12, 128, 5, 3, 1, 2, 2, true},  {1, 512, 2, 3, 1, 1, 1, false}, {6, 1024, 1, 1, 1, 0, 1, true},
                            {7, 200, 6, 3, 2, 1, 1, false}};
    std::mt19937 rng(29);
    for (const Layer& l : layers) {
        SCOPED_TRACE(::testing::Message() << l.size << " " << l.in_c << "->" << l.out_c << " window " << l.filter
                                          << " stride " << l.stride << " dilation " << l.dilation);
        k::WindowConvGeometry g = squareWindows(2, l.size, l.size, l.in_c, l.out_c, l.filter, l.stride, l.pad, l.dilation);
        ASSERT_EQ(1, k::avx512FilterWidth(g));
        if (l.ends) g.clamp_min = -std::numeric_limits<float>::infinity(), g.scale = -0.6f;
        const EndedLayer layer = endedLayer(g, l.ends, rng);
        const std::vector<float> whole = overAnyRowSplit(k::avx512::convolve, g, layer, 1);
        const k::WindowConvGeometry padded_geometry = k::paddedGeometry(g);
        const std::size_t padded_rows = std::size_t(g.batches) * padded_geometry.in_h;
        std::vector<float> padded(padded_rows * padded_geometry.in_w * g.in_c, -7.0f);
        k::padInput(g, layer.input.data(), padded.data(), 0, padded_rows);
        k::PackedConvFilter packed(g, layer.filter.data(), layer.bias.data(), 1);
        if (l.ends) packed.setSlopes(layer.slopes.data());
        std::vector<float> written(whole.size(), -7.0f);
        k::avx512::convolve(padded_geometry, padded.data(), packed, written.data(), 0, k::outputRows(g),
                            l.ends ? layer.residual.data() : nullptr);
        ASSERT_EQ(0, std::memcmp(whole.data(), written.data(), whole.size() * sizeof(float))) << "padding written out";
    }
}

// A filter larger than the core's second-level cache goes over the rows a pass of blocks at a
// time on both vector paths: every block once, each pass over all the rows (a late layer of a
// few pixels, two tiles of them; and a layer of longer rows with a residual, slopes and a scale).
TEST(WindowConvKernels, FiltersLargerThanTheCacheMatchExactSumsOverAnyRowSplit) {
    const std::size_t window_bytes = 9 * 256 * sizeof(float);
    const int out_c = 48 * static_cast<int>(qel::cnn::secondLevelCacheBytes() / (window_bytes * 48) + 2);
    std::mt19937 rng(31);
    for (const bool ends : {false, true}) {
        SCOPED_TRACE(ends);
        k::WindowConvGeometry g = squareWindows(1, ends ? 9 : 4, ends ? 9 : 4, 256, out_c, 3, 1, 1);
        ASSERT_GT(std::size_t(g.out_c) * window_bytes, qel::cnn::secondLevelCacheBytes());
        if (ends) g.clamp_min = -std::numeric_limits<float>::infinity(), g.scale = 1.5f;
        const EndedLayer layer = endedLayer(g, ends, rng);
        if (qel::cnn::hasAvx2Fma()) overAnyRowSplit(k::avx2::convolve, g, layer, k::avx2FilterWidth(g.out_c));
        if (qel::cnn::hasAvx512()) overAnyRowSplit(k::avx512::convolve, g, layer, k::avx512FilterWidth(g));
    }
}

// A layer of geometry `g` with random values: as many output channels as input channels for a
// depthwise one, else 1 to 40.
struct RandomLayer {
    k::WindowConvGeometry g;
    std::vector<float> input, filter, bias;
};

RandomLayer randomLayer(k::WindowConvGeometry g, bool depthwise, std::mt19937& rng) {
    g.out_c = depthwise ? g.in_c : 1 + static_cast<int>(rng() % 40);
    RandomLayer layer{g, randomValues(std::size_t(g.batches) * g.in_h * g.in_w * g.in_c, rng), {}, {}};
    layer.filter = randomValues(std::size_t(g.out_c) * g.filter_h * g.filter_w * (depthwise ? 1 : g.in_c), rng);
    layer.bias = randomValues(std::size_t(g.out_c), rng);
    return layer;
}

// Output rows computed a band at a time by layers of their own (rowBand) over only the input
// rows each band reads, copied to a buffer of their own, give the bits of the whole layer, on
// every path; so does a convolution's vector path over its input with the padding written out
// (padInput, paddedGeometry).
TEST(WindowConvKernels, BandsOfRowsAndWrittenOutPaddingGiveTheBitsOfWholeLayers) {
    std::mt19937 rng(19);
    for (int trial = 0; trial < 40; ++trial) {
        SCOPED_TRACE(trial);
        k::WindowConvGeometry geometry = randomGeometry(rng, trial);
        geometry.batches = 1;
        const bool depthwise = trial % 2 == 1;
        const RandomLayer layer = randomLayer(geometry, depthwise, rng);
        const k::WindowConvGeometry& g = layer.g;
        const std::vector<float>&input = layer.input, &filter = layer.filter, &bias = layer.bias;
        const std::size_t in_row = std::size_t(g.in_w) * g.in_c, out_row = std::size_t(g.out_w) * g.out_c;
        const int extent = (g.filter_h - 1) * g.dilation_h + 1;
        const k::WindowConvGeometry padded_geometry = k::paddedGeometry(g);
        std::vector<float> padded(std::size_t(padded_geometry.in_h) * padded_geometry.in_w * g.in_c, -7.0f);
        k::padInput(g, input.data(), padded.data(), 0, std::size_t(padded_geometry.in_h) / 2);
        k::padInput(g, input.data(), padded.data(), std::size_t(padded_geometry.in_h) / 2, std::size_t(padded_geometry.in_h));
        const auto check = [&](auto layer, bool padding_too) {
            std::vector<float> whole(out_row * g.out_h, -7.0f), banded(whole.size(), -7.0f);
            layer(g, input.data(), whole.data());
            for (int band = 1; band <= 3; ++band)
                for (int begin = 0; begin < g.out_h; begin += band) {
                    const int stop = std::min(g.out_h, begin + band);
                    const int first = std::max(0, begin * g.stride_h - g.pad_top);
                    const int end = std::min(g.in_h, (stop - 1) * g.stride_h - g.pad_top + extent);
                    const int count = std::max(0, end - first);
                    const std::vector<float> rows(input.begin() + static_cast<long>(std::min(first, g.in_h) * in_row),
                                                  input.begin() + static_cast<long>((std::min(first, g.in_h) + count) * in_row));
                    // A band that reads no row still gets an address.
                    layer(k::rowBand(g, begin, stop, first, count), count ? rows.data() : input.data(),
                          banded.data() + std::size_t(begin) * out_row);
                }
            ASSERT_EQ(0, std::memcmp(whole.data(), banded.data(), whole.size() * sizeof(float)));
            if (!padding_too) return;
            std::vector<float> written(whole.size(), -7.0f);
            layer(padded_geometry, padded.data(), written.data());
            ASSERT_EQ(0, std::memcmp(whole.data(), written.data(), whole.size() * sizeof(float))) << "padding written out";
        };
        if (depthwise) {
            check([&](const k::WindowConvGeometry& b, const float* in, float* out) {
                k::scalar::depthwise(b, 1, in, filter.data(), bias.data(), out, 0, k::outputRows(b));
            }, false);
            if (qel::cnn::hasAvx2Fma())
                check([&](const k::WindowConvGeometry& b, const float* in, float* out) {
                    k::avx2::depthwise(b, in, filter.data(), bias.data(), out, 0, k::outputRows(b));
                }, false);
            if (qel::cnn::hasAvx512())
                check([&](const k::WindowConvGeometry& b, const float* in, float* out) {
                    k::avx512::depthwise(b, in, filter.data(), bias.data(), out, 0, k::outputRows(b));
                }, false);
            continue;
        }
        check([&](const k::WindowConvGeometry& b, const float* in, float* out) {
            k::scalar::convolve(b, in, filter.data(), bias.data(), out, 0, k::outputRows(b));
        }, false);
        if (qel::cnn::hasAvx2Fma()) {
            const k::PackedConvFilter packed(g, filter.data(), bias.data(), k::avx2FilterWidth(g.out_c));
            check([&](const k::WindowConvGeometry& b, const float* in, float* out) {
                k::avx2::convolve(b, in, packed, out, 0, k::outputRows(b));
            }, true);
        }
        if (qel::cnn::hasAvx512()) {
            const k::PackedConvFilter packed(g, filter.data(), bias.data(), k::avx512FilterWidth(g));
            check([&](const k::WindowConvGeometry& b, const float* in, float* out) {
                k::avx512::convolve(b, in, packed, out, 0, k::outputRows(b));
            }, true);
        }
    }
}

// Every path against exact sums, with or without a bias.
void checkDepthwise(const k::WindowConvGeometry& g, int multiplier, bool with_bias, std::mt19937& rng) {
    const auto input = randomValues(std::size_t(g.batches) * g.in_h * g.in_w * g.in_c, rng);
    const auto filter = randomValues(std::size_t(g.filter_h) * g.filter_w * g.out_c, rng);
    const auto bias = randomValues(std::size_t(g.out_c), rng);
    const float* b = with_bias ? bias.data() : nullptr;
    const Expected e = evaluate(g, input, b, multiplier, [&](int o, int ky, int kx, int) {
        return double(filter[(std::size_t(ky) * g.filter_w + kx) * g.out_c + o]);
    });
    std::vector<float> actual(e.value.size(), -7.0f);
    k::scalar::depthwise(g, multiplier, input.data(), filter.data(), b, actual.data(), 0, k::outputRows(g));
    expectClose(actual, e);
    if (multiplier != 1) return;
    if (qel::cnn::hasAvx2Fma()) {
        std::fill(actual.begin(), actual.end(), -7.0f);
        k::avx2::depthwise(g, input.data(), filter.data(), b, actual.data(), 0, k::outputRows(g));
        expectClose(actual, e);
    }
    if (qel::cnn::hasAvx512()) {
        std::fill(actual.begin(), actual.end(), -7.0f);
        k::avx512::depthwise(g, input.data(), filter.data(), b, actual.data(), 0, k::outputRows(g));
        expectClose(actual, e);
    }
}

TEST(WindowConvKernels, DepthwiseMatchesExactSums) {
    std::mt19937 rng(11);
    for (int trial = 0; trial < 60; ++trial) {
        SCOPED_TRACE(trial);
        k::WindowConvGeometry g = randomGeometry(rng, trial);
        const int multiplier = trial % 4 == 2 ? 2 : 1;
        g.out_c = g.in_c * multiplier;
        checkDepthwise(g, multiplier, trial % 5 != 0, rng);
    }
}

// Rows wide enough for the vector paths' runs of several inside pixels, at strides 1 to 3,
// with padding on either side or none, and channel counts that end in a partial vector.
TEST(WindowConvKernels, DepthwiseOfWideRowsMatchesExactSums) {
    std::mt19937 rng(12);
    struct Case { int in_w, stride, pad_left, channels; } cases[] = {
        {37, 1, 1, 16}, {40, 2, 0, 32}, {41, 2, 1, 20}, {29, 1, 0, 7}, {50, 3, 1, 16}, {64, 1, 1, 40}, {90, 2, 1, 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in_w * 1000 + c.stride * 100 + c.channels);
        k::WindowConvGeometry g;
        g.in_h = 5;
        g.in_w = c.in_w;
        g.in_c = g.out_c = c.channels;
        g.filter_h = g.filter_w = 3;
        g.stride_h = g.stride_w = c.stride;
        g.pad_top = 1;
        g.pad_left = c.pad_left;
        g.out_h = (g.in_h + 2 - 3) / c.stride + 1;
        g.out_w = (g.in_w + 2 * c.pad_left - 3) / c.stride + 1;
        g.clamp_min = -0.5f;
        checkDepthwise(g, 1, true, rng);
    }
}

// The vector poolings visit the cells in the reference's order: same bits.
TEST(WindowConvKernels, PoolingsMatchTheReference) {
    if (!qel::cnn::hasAvx2Fma()) GTEST_SKIP() << "no AVX2/FMA on this processor";
    std::mt19937 rng(13);
    // Random layers, then long rows whose inside windows go in runs of several pixels (2 x 2 and
    // 3 x 3 windows, padding or none, channels that leave a part block; the last one 4 x 4).
    struct Wide { int in_w, channels, filter, stride, pad; } wide[] = {
        {60, 48, 2, 2, 0}, {29, 128, 3, 2, 0}, {31, 21, 3, 2, 1}, {23, 9, 3, 1, 1}, {26, 40, 2, 1, 0}, {27, 17, 4, 2, 1},
    };
    constexpr int kRandom = 40;
    for (int trial = 0; trial < kRandom + static_cast<int>(std::size(wide)); ++trial) {
        SCOPED_TRACE(trial);
        k::WindowConvGeometry g = randomGeometry(rng, trial);
        if (trial >= kRandom) {
            const Wide& w = wide[trial - kRandom];
            g = squareWindows(1, 5, w.in_w, w.channels, w.channels, w.filter, w.stride, w.pad);
            g.clamp_min = -std::numeric_limits<float>::infinity();
        }
        g.out_c = g.in_c;
        g.dilation_h = g.dilation_w = 1;
        auto input = randomValues(std::size_t(g.batches) * g.in_h * g.in_w * g.in_c, rng);
        if (trial % 7 == 0) input[0] = std::numeric_limits<float>::quiet_NaN();
        std::vector<float> expected(k::outputRows(g) * g.out_w * g.out_c), actual(expected.size());
        for (const bool max : {true, false}) {
            (max ? k::scalar::pool<true> : k::scalar::pool<false>)(g, input.data(), expected.data(), 0, k::outputRows(g));
            (max ? k::avx2::pool<true> : k::avx2::pool<false>)(g, input.data(), actual.data(), 0, k::outputRows(g));
            ASSERT_EQ(0, std::memcmp(expected.data(), actual.data(), expected.size() * sizeof(float))) << max;
            if (!qel::cnn::hasAvx512()) continue;
            std::fill(actual.begin(), actual.end(), -7.0f);
            (max ? k::avx512::pool<true> : k::avx512::pool<false>)(g, input.data(), actual.data(), 0, k::outputRows(g));
            ASSERT_EQ(0, std::memcmp(expected.data(), actual.data(), expected.size() * sizeof(float))) << max << " AVX-512";
        }
    }
}

// In AddressSanitizer builds the vector tiles check the ranges they read and write themselves
// (range_checks.h): a layer whose input or output holds one pixel fewer than its geometry says is
// reported, with tiles that take their sources pixel by pixel (3 x 3 windows) or a step apart
// (1 x 1 windows).
TEST(WindowConvKernels, SanitizerReportsTilesOutsideTheCallersBuffers) {
    if (!k::kRangeChecks) GTEST_SKIP() << "AddressSanitizer builds only";
    std::mt19937 rng(17);
    using Convolve = decltype(&k::avx2::convolve);
    for (const int window : {3, 1}) {
        SCOPED_TRACE(window);
        const k::WindowConvGeometry g = squareWindows(1, 6, 20, 8, 16, window, 1, window / 2);
        const auto input = randomValues(std::size_t(g.in_h) * g.in_w * g.in_c, rng);
        const auto filter = randomValues(std::size_t(g.out_c) * window * window * g.in_c, rng);
        const std::vector<float> short_input(input.begin(), input.end() - g.in_c);
        std::vector<float> output(k::outputRows(g) * g.out_w * g.out_c), short_output(output.size() - g.out_c);
        const auto run = [&](Convolve convolve, int width, const std::vector<float>& in, std::vector<float>& out) {
            const k::PackedConvFilter packed(g, filter.data(), nullptr, width);
            convolve(g, in.data(), packed, out.data(), 0, k::outputRows(g), nullptr);
        };
        const struct {
            const char* name;
            Convolve convolve;
            int width;
            bool present;
        } paths[] = {{"AVX2", k::avx2::convolve, k::avx2FilterWidth(g.out_c), qel::cnn::hasAvx2Fma()},
                     {"AVX-512", k::avx512::convolve, k::avx512FilterWidth(g), qel::cnn::hasAvx512()}};
        for (const auto& path : paths) {
            if (!path.present) continue;
            SCOPED_TRACE(path.name);
            run(path.convolve, path.width, input, output);
            EXPECT_DEATH(run(path.convolve, path.width, short_input, output), "READ of size");
            EXPECT_DEATH(run(path.convolve, path.width, input, short_output), "WRITE of size");
        }
    }
}

}  // namespace
