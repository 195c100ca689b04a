// The AVX2/FMA kernels against the scalar reference kernels, bit for bit; the kernels' weight
// buffers.
#include "cnn/cpu_features.h"
#include "cnn/layers/kernels/aligned_buffer.h"
#include "cnn/layers/kernels/channel_kernels.h"
#include "cnn/layers/kernels/elementwise_kernels.h"
#include "cnn/layers/kernels/linear_kernels.h"
#include "cnn/layers/kernels/pooling_kernels.h"
#include "cnn_test_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

using namespace cnn_test;
namespace k = qel::cnn::kernels;

// Weight buffers start on a cache line and hold zeros; those of 2 MB or more start on a 2 MB
// boundary, where transparent huge pages can hold them (a late layer's weights, read from memory
// every run, then cost a page walk per 2 MB instead of per 4 KB).
TEST(AlignedWeights, ZeroedOnLinesAndLargeOnesOnHugePageBoundaries) {
    // The counts probe both sides of the 2 MB limit. With 4-byte floats the limit is 524288
    // values, so one value fewer must meet only the 64-byte rule, and exactly that many must meet
    // both. The last count is 589824 floats, or 2359296 bytes, a large buffer whose size is not a
    // multiple of 2 MB.
    constexpr std::size_t kHuge = std::size_t{2} << 20;
    const std::size_t counts[] = {1, 17, kHuge / sizeof(float) - 1, kHuge / sizeof(float), 256 * 256 * 9};
    for (const std::size_t count : counts) {
        SCOPED_TRACE(count);
        const k::AlignedBuffer buffer = k::alignedZeros(count);
        const auto address = reinterpret_cast<std::uintptr_t>(buffer.get());
        EXPECT_EQ(address % 64, 0u);
        if (count * sizeof(float) >= kHuge) {
            EXPECT_EQ(address % kHuge, 0u);
        }
        EXPECT_TRUE(std::all_of(buffer.get(), buffer.get() + count, [](float v) { return v == 0.0f; }));
    }
}

// Skipping in SetUp keeps the test body from running at all, so a processor without AVX2 and FMA
// never reaches an instruction it cannot execute. Tests that call the avx2 kernels must therefore
// use this fixture through TEST_F.
class CnnKernels : public ::testing::Test {
protected:
    void SetUp() override {
        if (!qel::cnn::hasAvx2Fma()) GTEST_SKIP() << "no AVX2/FMA on this processor";
    }
};

TEST_F(CnnKernels, ElementwiseAndDepthSum) {
    // Channel counts of 4, 12 and 20 leave half of an eight-float register over in a pixel, while
    // 8 fills it exactly. With 13 pixels and 4 channels there are 52 values, six full registers
    // and four more, so the tail code is exercised too.
    for (const std::size_t channels : {4u, 8u, 12u, 20u}) {
        const std::size_t pixels = 13;
        const auto input = randomValues(pixels * channels, unsigned(channels));
        const auto w = randomValues(channels, 1);
        const auto b = randomValues(channels, 2);
        // The kernels work in place, so both sides get their own copy. Both are reset from input
        // before the next operation; otherwise relu's output, which has no negative values left,
        // would hide differences in prelu.
        auto s = input, v = input;
        k::scalar::relu(s.data(), s.size());
        k::avx2::relu(v.data(), v.size());
        EXPECT_EQ(s, v);
        s = v = input;
        k::scalar::mulConstant(s.data(), s.size(), 0.3f);
        k::avx2::mulConstant(v.data(), v.size(), 0.3f);
        EXPECT_EQ(s, v);
        s = v = input;
        k::scalar::prelu(s.data(), pixels, channels, w.data());
        k::avx2::prelu(v.data(), pixels, channels, w.data());
        EXPECT_EQ(s, v);
        s = v = input;
        k::scalar::batchNormalization(s.data(), pixels, channels, w.data(), b.data());
        k::avx2::batchNormalization(v.data(), pixels, channels, w.data(), b.data());
        EXPECT_EQ(s, v);

        const std::size_t groups = 3;
        // A pixel holds groups * channels + 4 input values and channels + 4 output values. For 4
        // channels that is 16 in and 8 out, so both buffers must grow with the last argument of
        // depthSum.
        const auto sum_input = randomValues(pixels * (groups * channels + 4), 3);
        std::vector<float> so(pixels * (channels + 4)), vo(so.size());
        k::scalar::depthSum(sum_input.data(), so.data(), pixels, groups, channels, 4);
        k::avx2::depthSum(sum_input.data(), vo.data(), pixels, groups, channels, 4);
        EXPECT_EQ(so, vo);
    }
}

TEST_F(CnnKernels, ClampAndBinaryOperations) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    auto a = randomValues(13 * 12, 3), b = randomValues(13 * 12, 4);
    // Special values sit among random ones, so a vector register mixes them with ordinary lanes.
    // The NaN in b is at index 7, inside the periods 156, 12 and 13 used below but outside period
    // 1.
    a[5] = nan, a[17] = -inf, a[30] = inf, a[41] = -0.0f, b[7] = nan;
    // Results are compared as bit patterns because float comparison fails here in both directions:
    // NaN is unequal to itself, and -0.0f equals 0.0f although the sign differs.
    auto bits = [](const std::vector<float>& v) {
        std::vector<std::uint32_t> u(v.size());
        std::memcpy(u.data(), v.data(), v.size() * sizeof(float));
        return u;
    };
    // The ranges cover a lower bound alone, two bounds, no effective bound and a range with a
    // negative lower end.
    for (const auto& range : {std::pair<float, float>{0.f, inf}, {0.f, 6.f}, {-inf, inf}, {-1.f, 1.f}}) {
        std::vector<float> s(a.size()), v(a.size());
        k::scalar::clamp(a.data(), s.data(), a.size(), range.first, range.second);
        k::avx2::clamp(a.data(), v.data(), a.size(), range.first, range.second);
        EXPECT_EQ(bits(s), bits(v));
        // Clamping must let NaN through instead of turning it into a bound. The bit comparison
        // above extends this to the AVX2 result.
        EXPECT_TRUE(std::isnan(s[5]));
        // The 156 values divide evenly by the periods 12 and 13. Period 12 is a multiple of four
        // but not of eight, 13 is odd, 1 uses a single value of b, and a.size() pairs the arrays
        // without repeating.
        for (const k::BinaryOp op : {k::BinaryOp::kAdd, k::BinaryOp::kSub, k::BinaryOp::kMul, k::BinaryOp::kDiv,
                                      k::BinaryOp::kPreluSelect})
            for (const std::size_t period : {a.size(), std::size_t(12), std::size_t(13), std::size_t(1)}) {
                k::scalar::binaryClamped(op, a.data(), b.data(), period, s.data(), a.size(), range.first, range.second);
                k::avx2::binaryClamped(op, a.data(), b.data(), period, v.data(), a.size(), range.first, range.second);
                EXPECT_EQ(bits(s), bits(v)) << static_cast<int>(op) << " " << period;
            }
    }
}

TEST_F(CnnKernels, Pooling) {
    // The fields are row and column padding, kernel rows and columns, then row and column stride,
    // as the output size below shows: (9 + 2 - 3) / 2 + 1 = 5 rows and (11 + 4 - 4) / 1 + 1 = 12
    // columns.
    const k::PoolingWindow window{1, 2, 3, 4, 2, 1};
    for (const std::uint64_t channels : {4u, 8u, 12u}) {
        const qel::cnn::Size in{channels, 9, 11};
        const qel::cnn::Size out{channels, (9 + 2 - 3) / 2 + 1, (11 + 4 - 4) / 1 + 1};
        const auto input = randomValues(in.total(), 4);
        std::vector<float> s(out.total()), v(out.total());
        k::scalar::maxPooling(input.data(), in, s.data(), out, window);
        k::avx2::maxPooling(input.data(), in, v.data(), out, window);
        EXPECT_EQ(s, v);
        // The factor is one over the 3 x 4 window, and it stays the same at the borders, where
        // part of the window lies in the padding.
        k::scalar::averagePooling(input.data(), in, s.data(), out, window, 1.f / 12.f);
        k::avx2::averagePooling(input.data(), in, v.data(), out, window, 1.f / 12.f);
        EXPECT_EQ(s, v);
    }
}

TEST_F(CnnKernels, Linear) {
    for (const std::size_t in_n : {4u, 32u, 100u})
        for (const std::size_t out_n : {1u, 4u, 7u, 16u, 33u}) {
            const auto w = randomValues(in_n * out_n, 5);
            const auto b = randomValues(out_n, 6);
            const auto x = randomValues(in_n, 7);
            std::vector<float> s(out_n), v(out_n);
            k::scalar::linear(w.data(), b.data(), x.data(), s.data(), in_n, out_n);
            const k::LinearWeights paired(w.data(), in_n, out_n);
            // The AVX2 kernel takes its weights from LinearWeights, not from the plain array.
            // Sizes for which that object reports no paired layout are passed over, as there is
            // then nothing to compare with the scalar result.
            if (!paired.paired()) continue;
            k::avx2::linear(paired, b.data(), x.data(), v.data());
            EXPECT_EQ(s, v) << in_n << "x" << out_n;
        }
}
