/*
 * Compares the vector kernels with the scalar ones, and the scalar ones with sums and tables
 * worked out here, for quantisation to signed nibbles, float and nibble distances, and the
 * selection of positions by threshold. Paths the processor can't run are left out. Inputs are
 * aimed at the places where vector code tends to differ: half-steps, block tails, full partial
 * sums, and long runs of equal values. Output buffers are often larger than needed and filled with
 * a marker, so that a stray write shows.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "recognizer/template_kernels.h"

namespace k = murn::vultex::kernels;

namespace {

// Even positions are the low half of a byte and odd ones the high half. Values from 8 up stand for
// negatives in two's complement: 0xf gives 15 - 16 = -1 and 0x8 gives -8.
int nibbleAt(const std::vector<unsigned char>& row, std::size_t i) {
    const unsigned v = (i % 2 ? row[i / 2] >> 4 : row[i / 2]) & 0x0f;
    return v >= 8 ? static_cast<int>(v) - 16 : static_cast<int>(v);
}

// Two values share a byte, so x must have an even size. The fill 0xee reads as -2 in both halves,
// a value that none of the fixed cases expects, so a byte left unwritten is noticed there.
std::vector<unsigned char> quantized(k::Path path, const std::vector<float>& x, int scale) {
    std::vector<unsigned char> out(x.size() / 2, 0xee);
    k::quantize(path, x.data(), x.size(), scale, out.data());
    return out;
}

// Any best path other than the scalar one is taken to include AVX2, so a processor whose best path
// is Avx512 runs the Avx2 kernels too.
bool avx2Available() { return k::bestPath() != k::Path::Scalar; }

// The paths this processor runs, the scalar reference first.
std::vector<k::Path> runnablePaths() {
    std::vector<k::Path> paths{k::Path::Scalar};
    if (avx2Available()) paths.push_back(k::Path::Avx2);
    if (k::bestPath() == k::Path::Avx512) paths.push_back(k::Path::Avx512);
    return paths;
}

}  // namespace

// The expected values follow from adding one half to the product and then cutting toward zero.
// -0.01 * 88 = -0.88 becomes -0.38 and gives 0, -0.02 * 88 = -1.76 becomes -1.26 and gives -1, and
// 0.25 * 10 = 2.5 becomes 3. Results are held to -7..7, so -8 does not appear, not even for minus
// infinity. NaN gives 0, and a product that overflows ends at the limit of its sign.
TEST(TemplateQuantisation, ProductsRoundHalfUpTowardZeroAndClamp) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float x;
        int scale;
        int expected;
    } cases[] = {
        {0.01f, 88, 1},   {-0.01f, 88, 0}, {-0.02f, 88, -1}, {0.1f, 88, 7},  {-1.0f, 88, -7},
        {-0.13f, 10, 0},  {-0.16f, 10, -1}, {0.25f, 10, 3},  {std::nanf(""), 88, 0},
        {inf, 88, 7},     {-inf, 88, -7},  {3e38f, 120, 7},  {-3e38f, 120, -7}, {0.0f, 13, 0},
    };
    for (const k::Path path : {k::Path::Scalar, k::Path::Avx2}) {
        if (path == k::Path::Avx2 && !avx2Available()) continue;
        for (const Case& c : cases) {
            // Each case at every position of a 64-value block, so both vector and tail lanes see it.
            for (std::size_t at : {0u, 1u, 17u, 31u, 32u, 47u, 63u}) {
                std::vector<float> x(64, 0.0f);
                x[at] = c.x;
                const auto row = quantized(path, x, c.scale);
                EXPECT_EQ(nibbleAt(row, at), c.expected) << "x=" << c.x << " scale=" << c.scale << " at " << at;
                // at ^ 1 is the other half of the same byte (17 pairs with 16, 32 with 33). It was
                // given 0 and must stay 0, which shows that a clamped or negative value does not
                // spill into its neighbour.
                EXPECT_EQ(nibbleAt(row, at ^ 1), 0);
            }
        }
    }
}

TEST(TemplateQuantisation, VectorPathEqualsScalarOnRandomValuesAndHalfSteps) {
    if (!avx2Available()) GTEST_SKIP() << "no AVX2";
    std::mt19937 rng(7);
    std::normal_distribution<float> normal(0.0f, 0.08f);
    std::uniform_real_distribution<float> wide(-2.0f, 2.0f);
    std::vector<float> x(10'000'000);
    // Two thirds of the values fall mostly inside the unclamped range at scale 88, where one
    // deviation is 0.08 * 88 = 7.04. The others reach 2 * 88 = 176 and are mostly clamped.
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = i % 3 ? normal(rng) : wide(rng);
    for (int scale : {13, 88, 120}) {
        EXPECT_EQ(quantized(k::Path::Avx2, x, scale), quantized(k::Path::Scalar, x, scale)) << "scale " << scale;
    }
    // Values whose product lands on each half-step, and one ulp to either side.
    for (int scale : {10, 13, 19, 84, 88, 113, 120}) {
        std::vector<float> steps;
        for (int q = -9; q <= 9; ++q) {
            // The product is q - 0.5, and the added half brings it to the whole number q, where a
            // rounding error of one ulp can change the result. Running q from -9 to 9 also covers
            // steps beyond the clamp on both sides.
            const float at = (static_cast<float>(q) - 0.5f) / static_cast<float>(scale);
            // The targets -1 and 1 serve only as directions. They work because the largest
            // magnitude here is 9.5 / 10 = 0.95.
            steps.insert(steps.end(), {std::nextafter(at, -1.0f), at, std::nextafter(at, 1.0f)});
        }
        // The 19 half-steps give 57 values. The zeros bring that to an even count, as packing two
        // values to a byte requires.
        steps.resize(96, 0.0f);
        EXPECT_EQ(quantized(k::Path::Avx2, steps, scale), quantized(k::Path::Scalar, steps, scale)) << "scale " << scale;
    }
}

// Float addition is not associative, so a kernel that sums lanes separately would differ in the
// low bits. The test requires the result of adding the squares one by one in index order.
TEST(TemplateDistance, FloatRowsEqualTheOrderedSumBitForBit) {
    std::mt19937 rng(3);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (std::size_t n : {32u, 128u, 1024u}) {
        const std::size_t count = 37;  // not a multiple of the vector path's group
        std::vector<std::vector<float>> rows(count, std::vector<float>(n));
        std::vector<float> query(n);
        for (float& v : query) v = normal(rng) * 1e3f;
        for (std::size_t r = 0; r < count; ++r) {
            // Magnitudes spread over many binades make the sum depend on its order.
            for (float& v : rows[r]) v = normal(rng) * std::ldexp(1.0f, static_cast<int>(rng() % 24) - 8);
        }
        std::vector<const unsigned char*> pointers;
        for (const auto& r : rows) pointers.push_back(reinterpret_cast<const unsigned char*>(r.data()));
        for (const k::Path path : {k::Path::Scalar, k::Path::Avx2}) {
            if (path == k::Path::Avx2 && !avx2Available()) continue;
            std::vector<float> out(count);
            k::floatDistances(path, reinterpret_cast<const unsigned char*>(query.data()), pointers.data(), count, n,
                              out.data());
            for (std::size_t r = 0; r < count; ++r) {
                float ordered = 0.0f;
                for (std::size_t i = 0; i < n; ++i) {
                    const float d = query[i] - rows[r][i];
                    ordered += d * d;
                }
                // Comparing the bytes is stricter than ==, which would accept 0 for -0.
                EXPECT_EQ(std::memcmp(&out[r], &ordered, 4), 0) << "n " << n << " row " << r << ": " << out[r]
                                                                 << " vs " << ordered;
                EXPECT_EQ(k::floatDistance(query.data(), rows[r].data(), n), ordered);
            }
        }
    }
}

// Each expected value is the number of nibbles times a squared difference. For 0x88 against 0x77
// that is (-8 - 7)^2 = 225, and 512 nibbles give 115200, more than 16 bits can hold. In 0x0f
// against 0x01 only the low nibbles differ, -1 against 1, so a byte adds 4 and 24 bytes add 96.
TEST(TemplateDistance, Int4SumsAreExactWithMinusEightNibbles) {
    struct Case {
        std::size_t bytes;
        unsigned char a, b;
        std::int32_t expected;
    } cases[] = {
        {256, 0x88, 0x77, 115'200}, {512, 0x88, 0x77, 230'400}, {512, 0x77, 0x88, 230'400},
        {16, 0x99, 0x77, 32 * 196}, {24, 0x0f, 0x01, 48 * 2},   {32, 0x00, 0x00, 0},
    };
    for (const Case& c : cases) {
        const std::vector<unsigned char> a(c.bytes, c.a), b(c.bytes, c.b);
        EXPECT_EQ(k::scalar::int4Distance(a.data(), b.data(), c.bytes), c.expected) << c.bytes;
        if (avx2Available()) {
            EXPECT_EQ(k::avx2::int4Distance(a.data(), b.data(), c.bytes), c.expected) << c.bytes;
        }
    }
    std::mt19937 rng(11);
    for (std::size_t bytes : {16u, 24u, 32u, 256u, 512u}) {
        std::vector<unsigned char> a(bytes), b(bytes);
        for (std::size_t i = 0; i < bytes; ++i) a[i] = rng() & 0xff, b[i] = rng() & 0xff;
        // This sum goes through nibbleAt and not through a kernel, so it checks the scalar version
        // itself, which other tests use as their reference.
        std::int32_t expected = 0;
        for (std::size_t i = 0; i < bytes * 2; ++i) {
            const int d = nibbleAt(a, i) - nibbleAt(b, i);
            expected += d * d;
        }
        EXPECT_EQ(k::scalar::int4Distance(a.data(), b.data(), bytes), expected);
        if (avx2Available()) {
            EXPECT_EQ(k::avx2::int4Distance(a.data(), b.data(), bytes), expected);
        }
    }
}

TEST(TemplateDistance, Int4BlocksEqualTheScalarReference) {
    // Extreme rows (every nibble -8 against every nibble 7) fill the vector path's 16-bit partial
    // sums to their limit; random rows cover the rest. Query counts cover every group size.
    std::mt19937 rng(5);
    for (std::size_t bytes : {8u, 16u, 24u, 32u, 40u, 256u, 2048u}) {
        for (std::size_t nq : {1u, 2u, 3u, 4u, 5u, 9u}) {
            for (std::size_t count : {1u, 7u, 64u, 150u}) {
                std::vector<std::vector<unsigned char>> queries(nq, std::vector<unsigned char>(bytes)),
                    rows(count, std::vector<unsigned char>(bytes));
                for (std::size_t q = 0; q < nq; ++q) {
                    // Odd queries are all -8 and every third row, from row 0 on, is all 7. Query 1
                    // against row 0 therefore has the largest possible difference in every nibble,
                    // whatever the row count.
                    for (auto& v : queries[q]) v = q % 2 ? 0x88 : static_cast<unsigned char>(rng());
                }
                for (std::size_t i = 0; i < count; ++i) {
                    for (auto& v : rows[i]) v = i % 3 == 0 ? 0x77 : static_cast<unsigned char>(rng());
                }
                std::vector<const unsigned char*> qp, rp;
                for (const auto& q : queries) qp.push_back(q.data());
                for (const auto& r : rows) rp.push_back(r.data());
                // The three spare elements after each query's results must keep their fill, so a
                // kernel that rounds its row count up to a full vector is caught.
                const std::size_t stride = count + 3;
                for (const k::Path path : runnablePaths()) {
                    std::vector<float> out(nq * stride, -1.0f);
                    k::int4DistanceBlock(path, qp.data(), nq, rp.data(), count, bytes, out.data(), stride);
                    for (std::size_t q = 0; q < nq; ++q) {
                        for (std::size_t i = 0; i < stride; ++i) {
                            // Even the largest sum, 4096 * 225 = 921600 at 2048 bytes, is below
                            // 2^24, so the conversion to float is exact. No distance is negative,
                            // so -1 can only be the fill.
                            const float expected =
                                i < count ? static_cast<float>(k::scalar::int4Distance(qp[q], rp[i], bytes)) : -1.0f;
                            ASSERT_EQ(out[q * stride + i], expected)
                                << "bytes " << bytes << " queries " << nq << " rows " << count << " at " << q << ", " << i
                                << " path " << static_cast<int>(path);
                        }
                    }
                    // The 16-bit results are checked for rows of up to 32 bytes. The largest sum
                    // there is 64 * 225 = 14400, so 0xffff cannot be mistaken for a distance.
                    if (bytes > 32) continue;
                    std::vector<std::uint16_t> small(nq * stride, 0xffff);
                    k::int4SmallDistances(path, qp.data(), nq, rp.data(), count, bytes, small.data(), stride);
                    for (std::size_t q = 0; q < nq; ++q) {
                        for (std::size_t i = 0; i < stride; ++i) {
                            const std::int32_t expected = i < count ? k::scalar::int4Distance(qp[q], rp[i], bytes) : 0xffff;
                            ASSERT_EQ(small[q * stride + i], expected)
                                << "small: bytes " << bytes << " queries " << nq << " rows " << count << " at " << q
                                << ", " << i << " path " << static_cast<int>(path);
                        }
                    }
                }
            }
        }
    }
}

TEST(TemplateSelection, ValuesBelowAndTheFirstAtTheThresholdInPositionOrder) {
    // Few levels give long runs at the threshold; the limit on equal values falls inside a step
    // of sixteen or thirty-two, at their edges, and past every equal value; counts leave a tail
    // for the reference. Nothing is written past the positions taken.
    std::mt19937 rng(13);
    for (std::size_t count : {0u, 5u, 16u, 37u, 70u, 1000u}) {
        std::vector<std::uint16_t> values(count);
        // Values are 0 to 4 or 100 to 104. Against the thresholds below this gives nothing smaller
        // (0), ties in the middle (2, 4), the highest level (104), and a threshold above
        // everything (300).
        for (auto& v : values) v = static_cast<std::uint16_t>(rng() % 5 + 100 * (rng() % 2));
        for (std::uint16_t threshold : {0, 2, 4, 104, 300}) {
            std::vector<std::uint32_t> expected_below, expected_equal;
            for (std::size_t i = 0; i < count; ++i) {
                if (values[i] < threshold) expected_below.push_back(static_cast<std::uint32_t>(i));
                if (values[i] == threshold) expected_equal.push_back(static_cast<std::uint32_t>(i));
            }
            for (std::uint64_t at : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{15}, std::uint64_t{16},
                                     std::uint64_t{17}, std::uint64_t{31}, std::uint64_t{33},
                                     expected_equal.size() / 2, std::uint64_t{100000}}) {
                std::vector<std::uint32_t> expected = expected_below;
                // The limit applies only to values equal to the threshold, and the earliest
                // positions are the ones taken. A limit of 100000 is cut to the number there are.
                expected.insert(expected.end(), expected_equal.begin(),
                                expected_equal.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(at, expected_equal.size())));
                // The two lists are each in order but interleave, so they are sorted into the one
                // position order the kernel must produce.
                std::sort(expected.begin(), expected.end());
                for (const k::Path path : runnablePaths()) {
                    // The extra element makes got[n] readable even when all positions are selected
                    // or count is 0.
                    std::vector<std::uint32_t> got(count + 1, 0xdeadbeef);
                    const std::uint64_t n = k::selectBelow(path, values.data(), count, threshold, at, got.data());
                    ASSERT_EQ(n, expected.size()) << "count " << count << " threshold " << threshold << " at " << at;
                    EXPECT_EQ(got[n], 0xdeadbeefu) << "count " << count << " threshold " << threshold << " at " << at;
                    got.resize(n);
                    EXPECT_EQ(got, expected) << "count " << count << " threshold " << threshold << " at " << at;
                }
            }
        }
    }
}
