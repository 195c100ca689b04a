#include "estimators/quality/quadratic_forms.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "cnn/cpu_features.h"

namespace {

namespace q = qel::quality;

// The vector kernel gathers the same floats as the scalar one for forms shorter than a vector
// step, with a remainder, of several steps and of several blocks of four steps, one row or
// several at once, onto sums already begun; neither writes past a row's n sums. Values of mixed
// signs and magnitudes, so that a different order of additions or a fused product would show in
// the last bits.
TEST(QualityQuadraticForms, VectorKernelGathersTheScalarKernelsFloats) {
    if (!qel::cnn::hasAvx512()) GTEST_SKIP() << "the processor runs no AVX-512";
    cv::RNG rng(17);
    const auto noise = [&](std::size_t count, float scale) {
        std::vector<float> values(count);
        for (float& v : values) v = static_cast<float>(rng.gaussian(scale));
        return values;
    };
    constexpr float kUntouched = -7.f;
    for (const std::size_t n : {1u, 2u, 15u, 16u, 17u, 31u, 32u, 33u, 59u, 64u, 65u, 130u})
        for (const std::size_t count : {1u, 3u}) {
            SCOPED_TRACE(std::to_string(n) + " values, " + std::to_string(count) + " rows");
            const std::vector<float> lower = noise(n * (n + 1) / 2, 3.f), ds = noise(n * count, 1e3f),
                                     start_belows = noise(n * count, 1e5f), start_diagonals = noise(count, 1e5f);
            std::vector<float> belows[2], diagonals[2];
            const q::GatherRows kernels[2] = {q::gatherRowsScalar, q::gatherRowsAvx512};
            for (int k = 0; k < 2; ++k) {
                belows[k] = start_belows;
                belows[k].push_back(kUntouched);
                diagonals[k] = start_diagonals;
                kernels[k](lower.data(), n, ds.data(), count, belows[k].data(), diagonals[k].data());
                EXPECT_EQ(belows[k].back(), kUntouched) << "written past the end";
            }
            EXPECT_EQ(belows[1], belows[0]);
            EXPECT_EQ(diagonals[1], diagonals[0]);
            EXPECT_NE(diagonals[0], start_diagonals);
        }
}

}  // namespace
