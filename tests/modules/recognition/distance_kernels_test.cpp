/*
 * Checks two squared-distance kernels against totals worked out by hand and against a reference
 * loop. The packed kernel runs over a table of byte arrays whose expected sums follow from signed
 * nibble arithmetic. The float kernel must equal exactly a chain of fused multiply-adds taken in
 * index order.
 */
#include "modules/recognition/distance_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using qel::modules::int4SquaredL2Distance;
using qel::modules::squaredL2Distance;

// count is in packed values, two to a byte, so a and b need count / 2 bytes, rounded up.
struct Int4Case {
    const char* name;
    std::vector<unsigned char> a;
    std::vector<unsigned char> b;
    std::int32_t count;
    std::int32_t expected;
};

TEST(DistanceKernels, Int4DistancesOfPackedNibbles) {
    // 0x77 packs 7 twice and 0x88 packs -8 twice, so each pair differs by 15 and 512 values give
    // 512 * 225 = 115200.
    const std::vector<unsigned char> sevens(256, 0x77);
    const std::vector<unsigned char> minus_eights(256, 0x88);
    const std::vector<unsigned char> mixed{0x12, 0xF7, 0x80, 0x3C};
    const Int4Case cases[] = {
        {"identical arrays", mixed, mixed, 8, 0},
        {"7 against -8 in every value", sevens, minus_eights, 512, 115200},
        {"0x0F is -1 low, 0 high", {0x0F}, {0x00}, 2, 1},
        {"0xF0 is 0 low, -1 high", {0xF0}, {0x00}, 2, 1},
        {"0x0F against 0xF0", {0x0F}, {0xF0}, 2, 2},
        {"count 0 reads nothing", {0x77}, {0x88}, 0, 0},
        {"count 1 adds both nibbles of one byte", {0x77, 0x77}, {0x88, 0x88}, 1, 450},
        {"count 3 reads two bytes", {0x77, 0x70, 0x77}, {0x88, 0x80, 0x88}, 3, 675},
        {"low and high nibbles kept apart", {0x21}, {0x12}, 2, 2},
    };
    // An odd count still takes its last byte whole: count 3 gives 450 + 225 = 675 from two bytes,
    // and reading the third would add 450.
    for (const Int4Case& c : cases) {
        EXPECT_EQ(int4SquaredL2Distance(c.a.data(), c.b.data(), c.count), c.expected) << c.name;
    }
    EXPECT_EQ(int4SquaredL2Distance(nullptr, nullptr, -4), 0);
}

TEST(DistanceKernels, FloatDistanceIsFusedInIndexOrder) {
    const float a[] = {1.0f, 2.0f};
    const float b[] = {4.0f, 6.0f};
    EXPECT_EQ(squaredL2Distance(a, b, 2), 25.0f);
    EXPECT_EQ(squaredL2Distance(a, b, 0), 0.0f);
    EXPECT_EQ(squaredL2Distance(a, a, 2), 0.0f);
    // One rounding per step: for seeded arrays whose fused sum differs from the sum of
    // separately rounded squares, the kernel gives the fused one.
    int differing = 0;
    for (unsigned seed = 1; seed <= 20; ++seed) {
        std::mt19937 random(seed);
        std::uniform_real_distribution<float> value(-1.0f, 1.0f);
        std::vector<float> x(512), y(512);
        for (std::size_t i = 0; i < x.size(); ++i) {
            x[i] = value(random);
            y[i] = value(random);
        }
        float fused = 0.0f;
        // volatile makes the square be rounded on its own before the sum, so the compiler cannot
        // contract both into one fused step.
        volatile float unfused = 0.0f;
        for (std::size_t i = 0; i < x.size(); ++i) {
            const float d = x[i] - y[i];
            fused = std::fma(d, d, fused);
            volatile float square = d * d;
            unfused = unfused + square;
        }
        differing += fused != unfused;
        EXPECT_EQ(squaredL2Distance(x.data(), y.data(), 512), fused) << "seed " << seed;
    }
    // With too few differing seeds, a kernel that rounds twice could pass the equality above.
    EXPECT_GT(differing, 5);
}

}  // namespace
