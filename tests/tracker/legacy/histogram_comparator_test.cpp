/*
 * Checks the saturation histograms that tell whether a head still looks the same. Each cell of a
 * head holds six bins followed by its pixel count, and plain coloured images make the expected bin
 * easy to work out. The tests go from counting, through smoothing and distances, to the check that
 * compares a new histogram with a running sum and adds it on success.
 */
#include "tracker/legacy/histogram_comparator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "tracker/planar_transform.h"

using libkoratracker::HistogramComparator;
using libkoratracker::histogramCheck;

namespace {

// The square covers 40 to 130 on both axes, wholly inside the 200 x 200 images, so no cell is left
// without pixels.
const cv::Mat kHeadTransform = facetrackerscommon::rectToTransform({40, 40, 90, 90});

cv::Mat colour(const cv::Scalar& bgr) { return cv::Mat(200, 200, CV_8UC3, bgr); }

}  // namespace

TEST(HistogramComparator, CountsSaturationBinsPerCell) {
    struct Case {
        cv::Scalar bgr;
        int bin;
    };
    // s = (max - min) x 255 / max; bin = 3 s >> 7.
    for (const Case& c : {Case{{0, 0, 0}, 0}, Case{{120, 120, 120}, 0}, Case{{100, 50, 200}, 4}, Case{{100, 80, 120}, 1}, Case{{100, 60, 120}, 2}, Case{{0, 0, 255}, 5}}) {
        // {100, 60, 120} sits on an edge: 60 x 255 / 120 = 127.5 must count as 127, since 3 x 127
        // = 381 gives bin 2 while 128 would give 384 and bin 3.
        const HistogramComparator h(colour(c.bgr), kHeadTransform, 0.5f);
        ASSERT_FALSE(h.empty);
        for (const HistogramComparator::Cell& cell : h.cells) {
            EXPECT_GT(cell[6], 0);
            EXPECT_EQ(cell[c.bin], cell[6]);
        }
    }
    // A 90 x 90 head: step 4.05, 23 rows of about 90 pixels.
    int counted = 0;
    for (const auto& cell : HistogramComparator(colour({0, 0, 0}), kHeadTransform, 0.0f).cells) counted += cell[6];
    EXPECT_GT(counted, 1200);
    EXPECT_LT(counted, 2000);
}

TEST(HistogramComparator, DistancesOfCellsAndHistograms) {
    const HistogramComparator grey(colour({90, 90, 90}), kHeadTransform, 0.3f), red(colour({0, 0, 255}), kHeadTransform, 0.7f);
    EXPECT_EQ(HistogramComparator::distance(grey, HistogramComparator(colour({60, 60, 60}), kHeadTransform, 0.1f)), 0.0f);
    // Grey fills bin 0 and red bin 5. Smoothing spreads red down to bin 2 at most, so the two
    // share nothing.
    EXPECT_FLOAT_EQ(HistogramComparator::distance(grey, red), std::sqrt(2.0f));
    // Five or more cells without pixels on one side: the median is 1e9.
    const cv::Mat leftOut = facetrackerscommon::rectToTransform({-60, 40, 90, 90});
    // This head runs from x = -60 to 30, so two thirds of it lies left of the image.
    EXPECT_EQ(HistogramComparator::distance(grey, HistogramComparator(colour({90, 90, 90}), leftOut, 0.5f)), 1e9f);
    EXPECT_EQ(HistogramComparator::cellDistance({1, 0, 0, 0, 0, 0, 1}, {}), 1e9f);
    // Window of radius 3 over the bins at and above each one.
    const HistogramComparator::Bins smoothed = HistogramComparator::smoothBins({0, 0, 0, 0, 0, 1});
    // Bin 2 is three below the filled bin 5, hence the squared distance 9. Bin 1 is four below and
    // out of reach.
    EXPECT_FLOAT_EQ(smoothed[2], std::exp(-9 * 1806.25f / 6050));
    EXPECT_EQ(smoothed[1], 0.0f);
    EXPECT_EQ(smoothed[5], 1.0f);
}

TEST(HistogramComparator, CheckPassesFirstThenComparesWithTheSum) {
    // The limit itself fails, and so does NaN, so a distance that cannot be computed never counts
    // as a match.
    for (const float d : {0.409f, std::numeric_limits<float>::quiet_NaN(), 1e9f})
        EXPECT_FALSE(libkoratracker::histogramDistancePasses(d)) << d;
    EXPECT_TRUE(libkoratracker::histogramDistancePasses(0.4089f));

    HistogramComparator stored;
    ASSERT_TRUE(histogramCheck(stored, colour({0, 0, 255}), kHeadTransform, 0.5f));  // empty: passes
    EXPECT_FALSE(stored.empty);
    const int firstCount = stored.cells[4][6];
    EXPECT_EQ(firstCount % 100, 0);
    // A failed check must leave the sum alone, or a wrong face would slowly become the reference.
    EXPECT_FALSE(histogramCheck(stored, colour({90, 90, 90}), kHeadTransform, 0.5f));
    EXPECT_EQ(stored.cells[4][6], firstCount);
    // The slightly darker red still has saturation 255, so it lands in the same bin and doubles
    // the count.
    EXPECT_TRUE(histogramCheck(stored, colour({0, 0, 250}), kHeadTransform, 0.5f));
    EXPECT_EQ(stored.cells[4][6], 2 * firstCount);
    // A head wholly outside the image counts nothing and fails once something is stored.
    const cv::Mat outside = facetrackerscommon::rectToTransform({400, 400, 90, 90});
    EXPECT_TRUE(HistogramComparator(colour({0, 0, 255}), outside, 0.5f).empty);
    EXPECT_FALSE(histogramCheck(stored, colour({0, 0, 255}), outside, 0.5f));
    HistogramComparator none;
    EXPECT_TRUE(histogramCheck(none, colour({0, 0, 255}), outside, 0.5f));
    EXPECT_TRUE(none.empty);
}

TEST(HistogramComparator, LongSumsAreHalvedBeforeTheyOverflow) {
    HistogramComparator stored(colour({0, 0, 255}), kHeadTransform, 0.5f);
    const HistogramComparator fresh = stored;
    int largest = 0;
    for (const auto& cell : stored.cells) largest = std::max(largest, cell[6]);
    stored.scale(std::numeric_limits<std::int32_t>::max() / largest);  // one more add would overflow
    for (int n = 0; n < 3; ++n) stored.add(fresh);
    for (const auto& cell : stored.cells) {
        EXPECT_GT(cell[6], 0);
        // Bins and count must shrink together: with one colour, bin 5 still equals the total after
        // halving.
        EXPECT_EQ(cell[5], cell[6]);
    }
    EXPECT_EQ(HistogramComparator::distance(stored, fresh), 0.0f);
}
