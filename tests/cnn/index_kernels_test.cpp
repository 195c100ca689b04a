// ArgMax and the int64 conversion: the AVX2 paths and the dispatching functions against the
// scalar references on random tensors, ties taking the first index.
#include "cnn/cpu_features.h"
#include "cnn/layers/kernels/index_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace index_kernels_test {

namespace k = qel::cnn::kernels;

TEST(IndexKernels, ArgMaxTakesTheFirstLargest) {
    // Hand cases: [outer][axis][inner] with ties and a NaN.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> values = {1, 5, 3, 5, 2, 2, nan, 7, 0, -1, -1, 7};
    std::vector<std::int64_t> out(4);
    k::scalar::argMax(values.data(), 2, 3, 2, out.data());
    // Outer 0: position 0 reads 1, 3, 2 -> 1; position 1 reads 5, 5, 2 -> 0 (first of the tie).
    // Outer 1: position 0 reads NaN, 0, -1 -> 0 (nothing compares larger than the NaN); position 1
    // reads 7, -1, 7 -> 0.
    EXPECT_EQ(out, (std::vector<std::int64_t>{1, 0, 0, 0}));

    std::mt19937 random(11);
    std::uniform_int_distribution<int> level(0, 6);  // few levels: many ties
    const std::size_t shapes[][3] = {{1, 80, 1500}, {3, 85, 100}, {2, 1, 9}, {5, 7, 13}, {1, 4, 8}, {4, 3, 1}};
    for (const auto& shape : shapes) {
        const auto [outer, axis, inner] = std::tuple(shape[0], shape[1], shape[2]);
        std::vector<float> in(outer * axis * inner);
        for (float& v : in) v = float(level(random)) * 0.5f - 1.0f;
        std::vector<std::int64_t> reference(outer * inner), fast(outer * inner, -1), picked(outer * inner, -1);
        k::scalar::argMax(in.data(), outer, axis, inner, reference.data());
        k::argMax(in.data(), outer, axis, inner, picked.data());
        EXPECT_EQ(picked, reference) << outer << " x " << axis << " x " << inner;
        // The reference itself: the first index of the largest value.
        for (std::size_t o = 0; o < outer; ++o)
            for (std::size_t i = 0; i < inner; ++i) {
                float best = -std::numeric_limits<float>::infinity();
                std::int64_t first = 0;
                for (std::size_t a = 0; a < axis; ++a)
                    if (in[(o * axis + a) * inner + i] > best) best = in[(o * axis + a) * inner + i], first = std::int64_t(a);
                ASSERT_EQ(reference[o * inner + i], first);
            }
        if (!qel::cnn::hasAvx2Fma()) continue;
        k::avx2::argMax(in.data(), outer, axis, inner, fast.data());
        EXPECT_EQ(fast, reference) << outer << " x " << axis << " x " << inner;
    }
}

TEST(IndexKernels, Int64ToFloatRoundsToTheNearest) {
    std::mt19937_64 random(5);
    std::vector<std::int64_t> in = {0, 1, -1, 16777217, -16777217, (std::int64_t{1} << 51), -(std::int64_t{1} << 51),
                                    (std::int64_t{1} << 51) + 1, std::numeric_limits<std::int64_t>::max(),
                                    std::numeric_limits<std::int64_t>::min(), 79};
    for (int i = 0; i < 1000; ++i) {
        const int bits = int(random() % 63);
        in.push_back(std::int64_t(random() >> (63 - bits)) * ((random() & 1) ? 1 : -1));
    }
    std::vector<float> reference(in.size()), picked(in.size(), -1), fast(in.size(), -1);
    k::scalar::int64ToFloat(in.data(), reference.data(), in.size());
    for (std::size_t i = 0; i < in.size(); ++i) ASSERT_EQ(reference[i], static_cast<float>(in[i])) << in[i];
    for (std::size_t count : {in.size(), std::size_t(3), std::size_t(0)}) {
        k::int64ToFloat(in.data(), picked.data(), count);
        for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(picked[i], reference[i]) << in[i];
        if (!qel::cnn::hasAvx2Fma()) continue;
        k::avx2::int64ToFloat(in.data(), fast.data(), count);
        for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(fast[i], reference[i]) << in[i];
    }
}

}  // namespace index_kernels_test
