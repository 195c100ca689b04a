/*
 * Checks how an image is split into colour clusters, how a pattern is built from those clusters,
 * and how its vote maps count a cluster's colour in a search image. The segmentation tests run
 * through segment, which returns the labels, the clusters and what is left of the mask. The
 * pattern tests build a colorPattern directly and compare its sizes, boxes and threshold with
 * values worked out from the labels or by hand. The vote maps are compared cell by cell with a
 * slow direct count on random images.
 */
#include "tracker/color_pattern.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "support/engine_error.h"

using namespace facetrackerscommon;
using vultex_test::EngineError;
using vultex_test::errorOf;

namespace {

// Labels hold a cluster index per pixel, or -1 where a pixel belongs to no cluster.
struct Segmented {
    cv::Mat labels, maskAfter;
    std::vector<ColorRange> clusters;
};

Segmented segment(const cv::Mat& image, const cv::Mat& mask, int tolerance, int maxPixels = 1000000,
                  bool maskOnly = false, bool quantized = false, float maxRadius = 0) {
    Segmented s;
    // Segmentation clears mask pixels as it labels them, and a plain cv::Mat copy would share its
    // pixels with the caller. Without the clone, the second call on the same blobs below would
    // start from an emptied mask.
    s.maskAfter = mask.clone();
    color_segmentation(image, s.maskAfter, s.labels, s.clusters, tolerance, maxPixels, maskOnly, quantized, maxRadius);
    return s;
}

bool sameRange(const ColorRange& a, const ColorRange& b) {
    return a.min0 == b.min0 && a.min1 == b.min1 && a.min2 == b.min2 && a.max0 == b.max0 && a.max1 == b.max1 &&
           a.max2 == b.max2;
}

cv::Mat full(int rows, int cols) { return cv::Mat(rows, cols, CV_8UC1, cv::Scalar(1)); }

// Counts the cluster's colour inside its box at every candidate origin, by brute force.
cv::Mat bruteForceVotes(const colorPattern& p, int i, const cv::Mat& image, const cv::Mat& mask, cv::Size size,
                        cv::Point o) {
    // Cell (x, y) stands for the pattern origin at (x + o.x, y + o.y) in the image. The box limits
    // are inclusive and clipped to the image, so an origin far outside gives 0 votes instead of a
    // read out of bounds.
    cv::Mat votes(size, CV_32SC1, cv::Scalar(0));
    const ColorRange& r = p.clusters[i];
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x)
            for (int py = std::max(0, y + o.y + p.boxMin[i].y); py <= std::min(image.rows - 1, y + o.y + p.boxMax[i].y); ++py)
                for (int px = std::max(0, x + o.x + p.boxMin[i].x); px <= std::min(image.cols - 1, x + o.x + p.boxMax[i].x);
                     ++px) {
                    const cv::Vec3b c = image.at<cv::Vec3b>(py, px);
                    // A quantized cluster keeps its 3-bit channel levels in the min fields, so
                    // those are compared for equality and the max fields are not read. Otherwise
                    // each channel must lie in its inclusive range.
                    const bool colour = p.quantized ? (c[0] >> 5) == r.min0 && (c[1] >> 5) == r.min1 && (c[2] >> 5) == r.min2
                                                    : r.min0 <= c[0] && c[0] <= r.max0 && r.min1 <= c[1] &&
                                                          c[1] <= r.max1 && r.min2 <= c[2] && c[2] <= r.max2;
                    // An empty mask means that every pixel may vote.
                    if (colour && (mask.empty() || mask.at<uchar>(py, px))) ++votes.at<std::int32_t>(y, x);
                }
    return votes;
}

}  // namespace

TEST(ColorSegmentation, TolerancesAndMasksDecideTheClusters) {
    // Two flat colours side by side, differing by 61 or by 60 in channel 1.
    for (const auto& [difference, clusters] : std::vector<std::pair<int, std::size_t>>{{61, 2}, {60, 1}}) {
        // The tolerance of 60 is inclusive: 100 against 160 still joins into one cluster, while
        // 100 against 161 splits.
        cv::Mat image(4, 6, CV_8UC3, cv::Scalar(10, 100, 10));
        image.colRange(3, 6).setTo(cv::Scalar(10, 100 + difference, 10));
        EXPECT_EQ(segment(image, full(4, 6), 60).clusters.size(), clusters) << difference;
    }

    // Two mask blobs of one colour: one cluster across the unmasked gap, two with maskOnly.
    const cv::Mat flat(3, 7, CV_8UC3, cv::Scalar(50, 60, 70));
    cv::Mat blobs = cv::Mat::zeros(3, 7, CV_8UC1);
    blobs.colRange(0, 2).setTo(1);
    blobs.colRange(5, 7).setTo(1);
    const Segmented crossing = segment(flat, blobs, 10);
    EXPECT_EQ(crossing.clusters.size(), 1u);
    EXPECT_EQ(cv::countNonZero(crossing.maskAfter), 0);
    // The cluster reaches the second blob through columns 2 to 4, but the unmasked pixels it
    // crosses keep the label -1.
    EXPECT_EQ(crossing.labels.at<int>(1, 3), -1);
    EXPECT_EQ(segment(flat, blobs, 10, 1000000, true).clusters.size(), 2u);

    // One cluster per pixel below two pixels per cluster.
    EXPECT_EQ(segment(flat, full(3, 7), 10, 1).clusters.size(), 21u);
}

TEST(ColorSegmentation, SinglePixelQuantisationAndRejectedPixelsSeedLaterClusters) {
    cv::Mat image(3, 3, CV_8UC3, cv::Scalar(0, 0, 0));
    image.at<cv::Vec3b>(1, 1) = {10, 20, 30};
    cv::Mat one = cv::Mat::zeros(3, 3, CV_8UC1);
    one.at<uchar>(1, 1) = 1;
    cv::Mat mask = one.clone();
    // The constructor takes the radius before the quantized flag, the reverse of segment. Swapped
    // arguments would still compile through implicit conversions.
    const colorPattern single(image, mask, {1, 1}, 60, 4, 1000000, false, 0, false);
    ASSERT_EQ(single.clustersCount, 1);
    EXPECT_EQ(single.clusterSizes[0], 1);
    EXPECT_TRUE(sameRange(single.clusters[0], {10, 20, 30, 10, 20, 30}));
    // The threshold never falls below 3, even though the only cluster here has one pixel.
    EXPECT_EQ(single.minClusterSize, 3);

    cv::Mat quantised(1, 3, CV_8UC3);
    quantised.at<cv::Vec3b>(0, 0) = {32, 0, 0};
    quantised.at<cv::Vec3b>(0, 1) = {63, 31, 31};
    quantised.at<cv::Vec3b>(0, 2) = {64, 0, 0};
    // Levels are the channel values shifted right by 5: 32 and 63 both give 1, 31 gives 0 and 64
    // gives 2. The first two pixels therefore match at tolerance 0 although their raw colours
    // differ.
    const Segmented q = segment(quantised, full(1, 3), 0, 1000000, false, true);
    ASSERT_EQ(q.clusters.size(), 2u);
    EXPECT_TRUE(sameRange(q.clusters[0], {1, 0, 0, 0, 0, 0}));
    EXPECT_EQ(q.labels.at<int>(0, 1), 0);
    EXPECT_EQ(q.labels.at<int>(0, 2), 1);  // visited but refused by cluster 0: seeds cluster 1

    // A pattern whose mask is empty has no clusters and a threshold of 3.
    cv::Mat none = cv::Mat::zeros(3, 3, CV_8UC1);
    const colorPattern empty(image, none, {0, 0}, 60, 4, 1000000, false, 0, false);
    EXPECT_EQ(empty.clustersCount, 0);
    EXPECT_EQ(empty.minClusterSize, 3);

    // The empty mask has the same size as the empty image, so only the check for an empty image
    // can fire.
    EXPECT_EQ(errorOf([&] { segment(cv::Mat(), cv::Mat(), 1); }),
              (EngineError{0x109dccdf, "Assertion '!image.empty()' failed, error code: 0x109dccdf."}));
    EXPECT_EQ(errorOf([&] { segment(image, full(2, 3), 1); }),
              (EngineError{0xfd48494a, "Assertion 'mask.size() == image.size()' failed, error code: 0xfd48494a."}));
}

TEST(ColorSegmentation, RadiusLimitKeepsClustersNearTheirCentroid) {
    const cv::Mat flat(30, 30, CV_8UC3, cv::Scalar(5, 5, 5));
    // A radius of zero or below means no limit, and 60 exceeds the image's diagonal of about 41
    // pixels, so none of the three cuts the flat area.
    for (float radius : {0.f, -1.f, 60.f}) EXPECT_EQ(segment(flat, full(30, 30), 10, 1000000, false, false, radius).clusters.size(), 1u);
    const Segmented limited = segment(flat, full(30, 30), 10, 1000000, false, false, 10);
    EXPECT_GT(limited.clusters.size(), 4u);
    // Every pixel of the first cluster lies near the seed's neighbourhood.
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 30; ++x) {
            // Distance is measured from the corner (0, 0), and the bound of 11 leaves one pixel of
            // slack over the radius of 10.
            if (limited.labels.at<int>(y, x) == 0) {
                EXPECT_LE(x * x + y * y, 11 * 11) << x << "," << y;
            }
        }
}

TEST(ColorPattern, SizesBoxesAndSignificance) {
    cv::Mat image(20, 20, CV_8UC3);
    cv::RNG rng(4);
    rng.fill(image, cv::RNG::UNIFORM, 0, 256);
    cv::Mat mask = full(20, 20);
    const colorPattern p(image, mask, {8, 9}, 40, 4, 1000000, false, 9, false);
    // More than four clusters are needed so that sizes[3] below exists.
    ASSERT_GT(p.clustersCount, 4);
    int labelled = 0, total = 0;
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x) labelled += p.labels.at<int>(y, x) >= 0;
    for (int i = 0; i < p.clustersCount; ++i) {
        total += p.clusterSizes[i];
        EXPECT_LE(p.boxMin[i].x, p.boxMax[i].x);
        EXPECT_LE(p.boxMin[i].y, p.boxMax[i].y);
    }
    EXPECT_EQ(total, labelled);
    std::vector<int> sizes(p.clusterSizes);
    // Reverse iterators sort in descending order, so sizes[3] is the fourth largest cluster,
    // matching the 4 given to the constructor.
    std::sort(sizes.rbegin(), sizes.rend());
    EXPECT_EQ(p.minClusterSize, std::max(sizes[3], 3));

    // A cluster to the right of the origin turns to negative v at a quarter turn.
    cv::Mat bar(5, 9, CV_8UC3, cv::Scalar(0, 0, 0));
    cv::Mat barMask = cv::Mat::zeros(5, 9, CV_8UC1);
    // The bar covers columns 5 to 8 of row 2, which is 1 to 4 to the right of the origin (4, 2). A
    // quarter turn takes offset (u, 0) to (0, -u), so the box then runs from -4 to -1.
    barMask(cv::Rect(5, 2, 4, 1)).setTo(1);
    colorPattern turned(bar, barMask, {4, 2}, 10, 1, 1000000, true, 0, false);
    EXPECT_EQ(turned.boxMin[0], cv::Point(1, 0));
    turned.computeClusterBoxes(CV_PI / 2);
    EXPECT_EQ(turned.boxMin[0], cv::Point(0, -4));
    EXPECT_EQ(turned.boxMax[0], cv::Point(0, -1));
}

TEST(ColorPattern, VoteMapsEqualABruteForceBoxCount) {
    cv::RNG rng(12);
    for (int round = 0; round < 12; ++round) {
        cv::Mat image(18, 22, CV_8UC3), search(30, 26, CV_8UC3);
        rng.fill(image, cv::RNG::UNIFORM, 0, 2);  // eight colours: large clusters
        // Channels become 0 or 60. These stay apart both at tolerance 30 and when quantized, where
        // 60 >> 5 is 1 and 0 >> 5 is 0.
        image *= 60;
        rng.fill(search, cv::RNG::UNIFORM, 0, 2);
        search *= 60;
        cv::Mat mask = full(18, 22), searchMask(search.size(), CV_8UC1);
        rng.fill(searchMask, cv::RNG::UNIFORM, 0, 2);
        // Odd rounds are quantized and every third round sets maskOnly, so twelve rounds cover the
        // four combinations.
        const bool quantized = round % 2 == 1;
        const colorPattern p(image, mask, {rng.uniform(0, 22), rng.uniform(0, 18)}, 30, 5, 1000000, round % 3 == 0, 0,
                             quantized);
        // Maps can be larger than the search image and origins can be negative, so boxes that are
        // partly or wholly outside are exercised too.
        const cv::Size size(rng.uniform(1, 40), rng.uniform(1, 40));
        const cv::Point o(rng.uniform(-20, 20), rng.uniform(-20, 20));
        for (const cv::Mat& m : {cv::Mat(), searchMask}) {
            std::vector<cv::Mat> maps;
            p.computeClusterDescriptors(search, m, maps, size, o);
            ASSERT_EQ(maps.size(), static_cast<std::size_t>(p.clustersCount));
            int significant = 0;
            for (int i = 0; i < p.clustersCount; ++i) {
                // A cluster below the threshold gets an empty map but keeps its place, so map i
                // still belongs to cluster i.
                if (p.clusterSizes[i] < p.minClusterSize) {
                    EXPECT_TRUE(maps[i].empty());
                    continue;
                }
                ++significant;
                ASSERT_EQ(maps[i].size(), size);
                // The infinity norm is the largest absolute difference, so 0 means that every cell
                // agrees.
                EXPECT_EQ(cv::norm(maps[i], bruteForceVotes(p, i, search, m, size, o), cv::NORM_INF), 0)
                    << "round " << round << ", cluster " << i;
            }
            // Without this check, a pattern with only empty maps would pass without comparing a
            // single vote.
            EXPECT_GT(significant, 0);
        }
    }
}
