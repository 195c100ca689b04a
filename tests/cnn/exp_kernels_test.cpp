// The vector exp against std::exp: within 2 units in the last place for normal results, within
// the smallest subnormal below them, and the special values kept.
#include "cnn/cpu_features.h"
#include "cnn/layers/kernels/exp_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace k = qel::cnn::kernels;

namespace {

std::int32_t orderedBits(float v) {
    std::int32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits < 0 ? std::numeric_limits<std::int32_t>::min() - bits : bits;
}

TEST(CnnExpKernels, VectorPathIsWithinTwoUnitsOfStdExp) {
    if (!qel::cnn::hasAvx512()) GTEST_SKIP() << "the processor has no AVX-512";
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> in = {0.0f, -0.0f, 1.0f, -1.0f, 0.3465736f, -0.3465736f, 88.7f, 88.73f, 89.0f, 100.0f, inf,
                             -87.3f, -87.4f, -100.0f, -103.9f, -104.0f, -120.0f, -inf, 1e-8f, -1e-8f};
    // Every 2^-12 step over the range where softmax differences lie, and beyond.
    for (float x = -110.0f; x <= 90.0f; x += 1.0f / 4096) in.push_back(x);
    const std::size_t count = in.size();
    in.push_back(std::numeric_limits<float>::quiet_NaN());  // a NaN
    std::vector<float> ours(in.size()), reference(in.size());
    k::avx512::expValues(in.data(), ours.data(), in.size());
    k::scalar::expValues(in.data(), reference.data(), in.size());
    int worst = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (reference[i] >= std::numeric_limits<float>::min() || std::isinf(reference[i])) {
            const int units = std::abs(orderedBits(ours[i]) - orderedBits(reference[i]));
            worst = std::max(worst, units);
            ASSERT_LE(units, 2) << "exp(" << in[i] << "): " << ours[i] << " against " << reference[i];
        } else {
            ASSERT_LE(std::fabs(ours[i] - reference[i]), std::numeric_limits<float>::denorm_min())
                << "exp(" << in[i] << "): " << ours[i] << " against " << reference[i];
        }
    }
    EXPECT_TRUE(std::isnan(ours.back()));
    // In place, and a count that is not a multiple of the vector.
    std::vector<float> same(in.begin(), in.begin() + 37);
    k::avx512::expValues(same.data(), same.data(), same.size());
    EXPECT_EQ(same, std::vector<float>(ours.begin(), ours.begin() + 37));
    RecordProperty("worst_units", worst);
}

}  // namespace
