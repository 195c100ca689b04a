// The AVX2/FMA convolution paths against the scalar references, on random geometries.
#include "cnn/tflite/interpreter/kernels/conv_compute.h"

#include <gtest/gtest.h>

#include <random>

using namespace qel::tflite::kernels;

namespace {

// Values lie in [-1, 1). The generator is passed by reference so that successive calls continue
// one sequence and give different data.
std::vector<float> random(std::size_t n, std::mt19937& rng) {
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = dist(rng);
    return v;
}

TEST(TfliteConvCompute, VectorPathsMatchScalarReference) {
    // The vector functions must not be called on a processor without these instructions, so the
    // check comes before anything else.
    if (!hasAvx2Fma()) GTEST_SKIP() << "no AVX2/FMA on this processor";
    std::mt19937 rng(7);
    for (int trial = 0; trial < 40; ++trial) {
        ConvGeometry g;
        g.batches = 1 + trial % 2;
        g.in_h = 1 + static_cast<int>(rng() % 9);
        g.in_w = 1 + static_cast<int>(rng() % 11);
        g.in_c = 1 + static_cast<int>(rng() % 19);
        g.filter_h = 1 + static_cast<int>(rng() % 4);
        g.filter_w = 1 + static_cast<int>(rng() % 4);
        g.stride_h = 1 + static_cast<int>(rng() % 2);
        g.stride_w = 1 + static_cast<int>(rng() % 3);
        g.dilation_h = 1 + static_cast<int>(rng() % 2);
        // Padding and output size are drawn independently of the input size, so windows may hang
        // over an edge or miss the input altogether: with one input row, no padding and stride 2,
        // output row 5 starts at row 10. Both paths must treat such cells alike.
        g.pad_top = static_cast<int>(rng() % 3);
        g.pad_left = static_cast<int>(rng() % 3);
        g.out_h = 1 + static_cast<int>(rng() % 6);
        g.out_w = 1 + static_cast<int>(rng() % 7);
        // The activation is a clamp to this range, narrow enough for sums to reach its ends.
        g.activation = {-0.5f, 2.0f};
        const auto input = random(std::size_t(g.batches) * g.in_h * g.in_w * g.in_c, rng);
        SCOPED_TRACE(trial);

        // Up to 40 output channels, mostly not multiples of eight, so whole vectors and the rest
        // after them are both exercised.
        g.out_c = 1 + static_cast<int>(rng() % 40);
        const auto filter = random(std::size_t(g.out_c) * g.filter_h * g.filter_w * g.in_c, rng);
        const auto bias = random(std::size_t(g.out_c), rng);
        std::vector<float> expected(std::size_t(g.batches) * g.out_h * g.out_w * g.out_c), actual(expected.size());
        convolveReference(g, input.data(), filter.data(), bias.data(), expected.data(), 0, outputRows(g));
        convolveAvx2(g, input.data(), PackedFilter(g, filter.data(), bias.data()), actual.data(), 0, outputRows(g));
        // A tolerance is needed because fused multiply-add rounds once where the scalar code may
        // round twice.
        for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_NEAR(actual[i], expected[i], 1e-5f) << i;

        // The vector depthwise path has no multiplier argument and is compared with the reference
        // at multiplier 1, so output channels must equal input channels.
        g.out_c = g.in_c;
        const auto dw_filter = random(std::size_t(g.filter_h) * g.filter_w * g.out_c, rng);
        const auto dw_bias = random(std::size_t(g.out_c), rng);
        // In one trial of three the bias is null, which both functions must accept.
        const bool with_bias = trial % 3 != 0;
        expected.assign(std::size_t(g.batches) * g.out_h * g.out_w * g.out_c, 0.0f);
        actual.assign(expected.size(), 0.0f);
        depthwiseReference(g, 1, input.data(), dw_filter.data(), with_bias ? dw_bias.data() : nullptr, expected.data(), 0, outputRows(g));
        depthwiseAvx2(g, input.data(), dw_filter.data(), with_bias ? dw_bias.data() : nullptr, actual.data(), 0, outputRows(g));
        for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_NEAR(actual[i], expected[i], 1e-5f) << i;
    }
}

}  // namespace
