/*
 * Pins truncateToInt32 at its edges: fractions are dropped toward zero, values out of range,
 * infinity included, stop at INT_MIN or INT_MAX, and NaN gives 0.
 */
#include "utils/saturating_cast.h"

#include <gtest/gtest.h>

#include <climits>
#include <limits>

TEST(SaturatingCast, TruncatesTowardZeroAndSaturates) {
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(qel::utils::truncateToInt32(47.9), 47);
    EXPECT_EQ(qel::utils::truncateToInt32(-47.9), -47);
    EXPECT_EQ(qel::utils::truncateToInt32(2147483647.5), INT_MAX);
    EXPECT_EQ(qel::utils::truncateToInt32(1e300), INT_MAX);
    EXPECT_EQ(qel::utils::truncateToInt32(-inf), INT_MIN);
    EXPECT_EQ(qel::utils::truncateToInt32(std::nan("")), 0);
}
