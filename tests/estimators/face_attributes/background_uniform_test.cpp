/*
 * Tests the background verdict on drawn portraits, and the seeded segmentation by itself on colour
 * bands and random pixels. Small helpers draw the picture and build a head outline with matching
 * geometry, which go together into the estimate; the verdict and score come back through
 * references. The segmentation reads seeds from a cue map and writes into a result map that the
 * test fills beforehand, so untouched pixels show up. One test recomputes a two-label cut with
 * Boost's maximum flow and compares it pixel by pixel.
 */
#include "estimators/face_attributes/background_uniform.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include <opencv2/imgproc.hpp>

#include "estimators/face_attributes/grid_max_flow.h"
#include "support/boost_grid_flow.h"
#include "support/engine_error.h"

namespace {

using qel::faceattributes::BackgroundUniform;
using qel::fitter::QelKeyPoints;
using vultex_test::EngineError;
using vultex_test::errorOf;

QelKeyPoints pointsOf(const std::vector<cv::Point2d>& points) {
    QelKeyPoints set;
    std::vector<QelKeyPoints::Point> records;
    // The coordinates are the sole varying part of a record; the remaining fields get the same
    // constants for each point.
    for (const cv::Point2d& p : points) records.push_back({-1, p.x, p.y, 0, -1.f});
    set.setPoints(records);
    return set;
}

// An outline of a head: an ellipse of 36 points around (cx, cy).
std::vector<cv::Point2d> headOutline(double cx, double cy, double rx, double ry) {
    std::vector<cv::Point2d> points;
    for (int i = 0; i < 36; ++i) {
        // Steps of 10 degrees, so 36 points close the circle without repeating the first one.
        // Image rows grow downwards, so i = 9 is the lowest point, at cy + ry.
        const double a = i * CV_PI / 18;
        points.push_back({cx + rx * std::cos(a), cy + ry * std::sin(a)});
    }
    return points;
}

// A dark head on a background that is flat or striped.
cv::Mat portrait(bool striped) {
    cv::Mat image(300, 300, CV_8UC3, cv::Scalar(200, 200, 200));
    // Stripes 6 pixels wide repeat every 12 pixels. They are drawn before the head, which
    // therefore covers them.
    if (striped)
        for (int x = 0; x < image.cols; x += 12) cv::rectangle(image, {x, 0, 6, image.rows}, cv::Scalar(40, 90, 160), cv::FILLED);
    // The centre and half axes equal those the tests give to headOutline; changing one without the
    // other would put background inside the outline or head outside it.
    cv::ellipse(image, {150, 160}, {45, 60}, 0, 0, 360, cv::Scalar(60, 70, 90), cv::FILLED);
    return image;
}

TEST(BackgroundUniform, FlatBackgroundIsUniformAndStripesAreNot) {
    BackgroundUniform model;
    const QelKeyPoints head = pointsOf(headOutline(150, 160, 45, 60));
    bool verdict = false;
    float flat = -1, striped = -1;
    // The verdict is true for a score below the threshold of 0.1. The bounds of 0.05 and 0.2 keep
    // both pictures clear of it, and the verdict starts false so that true must have been written.
    model.estimate(portrait(false), head, verdict, flat, 0.1f);
    EXPECT_TRUE(verdict);
    EXPECT_GE(flat, 0.0f);
    EXPECT_LT(flat, 0.05f);
    model.estimate(portrait(true), head, verdict, striped, 0.1f);
    EXPECT_FALSE(verdict);
    EXPECT_GT(striped, 0.2f);
    EXPECT_LE(striped, 1.0f);
}

TEST(BackgroundUniform, EdgeCasesOfTheInput) {
    BackgroundUniform model;
    // Starts true so that a refused call that cleared it would be noticed.
    bool verdict = true;
    float score = -1;
    const QelKeyPoints head = pointsOf(headOutline(150, 160, 45, 60));
    cv::Mat gray(300, 300, CV_8UC1, cv::Scalar(100));
    EXPECT_EQ(errorOf([&] { model.estimate(gray, head, verdict, score, 0.5f); }),
              (EngineError{0xe83b0012, "Assertion 'image.type() == CV_8UC3' failed, error code: 0xe83b0012."}));
    EXPECT_TRUE(verdict);  // untouched
    EXPECT_EQ(errorOf([&] { model.estimate(portrait(false), QelKeyPoints(), verdict, score, 0.5f); }).code, 0x7c1e5a30u);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // One bad coordinate is enough for refusal, with the same code as an empty set of points.
    EXPECT_EQ(errorOf([&] { model.estimate(portrait(false), pointsOf({{10, 10}, {nan, 20}}), verdict, score, 0.5f); }).code,
              0x7c1e5a30u);
    EXPECT_EQ(score, -1.0f);  // refused before any work

    // 11 rows or fewer: only the crop is made.
    model.estimate(cv::Mat(11, 300, CV_8UC3, cv::Scalar(9, 9, 9)), pointsOf({{20, 2}, {60, 8}}), verdict, score, 0.5f);
    // Too small an image gives the worst score and a negative verdict, not an error.
    EXPECT_FALSE(verdict);
    EXPECT_EQ(score, 1.0f);
    // A flat image with a head the same colour: no edges, s = 0, uniform for any positive threshold.
    const cv::Mat flat(300, 300, CV_8UC3, cv::Scalar(120, 120, 120));
    model.estimate(flat, head, verdict, score, 0.01f);
    EXPECT_TRUE(verdict);
    EXPECT_EQ(score, 0.0f);
}

TEST(SegmentCueMap, NineLabelsWriteZeroToEightAndUnclaimedPixelsKeepTheirValue) {
    // Nine vertical bands of distinct colours separated by a black band, each seeded by its label.
    cv::Mat image(20, 9 * 12, CV_8UC3, cv::Scalar(0, 0, 0));
    cv::Mat cuemap = cv::Mat::zeros(image.size(), CV_8UC1);
    for (int b = 0; b < 9; ++b) {
        // Bands are 10 pixels wide with 2 black ones between them. Neighbours differ by 25 in two
        // channels and by 200 in the third: band 0 is (20, 250, 20) and band 1 is (45, 225, 220).
        image(cv::Rect(b * 12, 0, 10, 20)).setTo(cv::Scalar(20 + 25 * b, 250 - 25 * b, (b % 2) * 200 + 20));
        // Zero in the cue map means no seed, so labels start at 1 and the result holds the label
        // less one: band 8 is seeded with 9 and comes out as 8.
        cuemap.at<std::uint8_t>(10, b * 12 + 5) = static_cast<std::uint8_t>(b + 1);
    }
    cv::Mat resmap(image.size(), CV_8UC1, cv::Scalar(77));
    qel::faceattributes::segmentCueMap(image, cuemap, resmap, cv::Mat());
    for (int b = 0; b < 9; ++b) {
        // Both probes lie away from the single seed pixel, so they pass when the label has spread
        // through its band.
        EXPECT_EQ(resmap.at<std::uint8_t>(3, b * 12 + 2), b) << "band " << b;
        EXPECT_EQ(resmap.at<std::uint8_t>(17, b * 12 + 8), b) << "band " << b;
    }
    // The black separators are cut off every label's side... or claimed by a neighbour; at least
    // the far corners of an unseeded image keep the caller's value.
    cv::Mat unseeded = cv::Mat::zeros(image.size(), CV_8UC1);
    cv::Mat kept(image.size(), CV_8UC1, cv::Scalar(77));
    qel::faceattributes::segmentCueMap(image, unseeded, kept, cv::Mat());
    EXPECT_EQ(cv::countNonZero(kept != 77), 0);
}

TEST(SegmentCueMap, TypeChecksInOrder) {
    const cv::Mat image(4, 4, CV_8UC3), gray(4, 4, CV_8UC1), wide(4, 4, CV_16UC1);
    cv::Mat resmap = gray.clone(), bad_resmap = wide.clone();
    struct Case {
        cv::Mat image, cuemap;
        // A pointer, because the result map is passed as a writable reference while the table
        // itself is const.
        cv::Mat* resmap;
        cv::Mat fprob;
        std::uint32_t code;
    };
    // A row repairs the fault the previous one reported and leaves the later ones in place, so its
    // code proves the order: image, cue map, result map, probability map, then size.
    const Case cases[] = {{gray, wide, &bad_resmap, wide, 0x13de711a}, {image, wide, &bad_resmap, wide, 0x13de711b},
                          {image, gray, &bad_resmap, wide, 0x13de711c}, {image, gray, &resmap, wide, 0x13de711d},
                          {image, cv::Mat(3, 4, CV_8UC1), &resmap, cv::Mat(), 0x13de711e}};
    for (const Case& c : cases)
        EXPECT_EQ(errorOf([&] { qel::faceattributes::segmentCueMap(c.image, c.cuemap, *c.resmap, c.fprob); }).code, c.code);
}

TEST(SegmentCueMap, TwoLabelPassesAgreeWithBoostsCut) {
    // The probability-pulled pass on a random image: every pixel's side equals the sink side
    // of Boost's flow on the same capacities.
    std::mt19937 random(3);
    cv::Mat image(23, 29, CV_8UC3);
    cv::randu(image, 0, 255);
    cv::Mat cuemap = cv::Mat::zeros(image.size(), CV_8UC1), fprob = cv::Mat::zeros(image.size(), CV_8UC1);
    // Later draws may hit an earlier pixel and replace its seed. That does no harm, since both
    // computations receive the same finished maps.
    for (int i = 0; i < 40; ++i) cuemap.at<std::uint8_t>(int(random() % 23), int(random() % 29)) = 1 + random() % 2;
    for (int i = 0; i < 80; ++i) fprob.at<std::uint8_t>(int(random() % 23), int(random() % 29)) = 1;
    cv::Mat resmap(image.size(), CV_8UC1, cv::Scalar(9));
    qel::faceattributes::segmentCueMap(image, cuemap, resmap, fprob);

    vultex_test::BoostGridFlow peer(vultex_test::segmentationCapacities(image, cuemap, fprob, 2));
    // The flow has to be computed before the sink side is asked for, as that side is read from
    // what the flow leaves over.
    peer.maxFlow();
    const std::vector<bool> label2 = peer.sinkReachable();
    int checked = 0;
    for (int r = 0; r < image.rows; ++r)
        for (int c = 0; c < image.cols; ++c)
            if (label2[r * image.cols + c]) {
                // The sink side belongs to label 2, which is written as 1. The side list is row by
                // row, so row 1, column 2 is entry 31 at 29 columns.
                EXPECT_EQ(resmap.at<std::uint8_t>(r, c), 1);
                ++checked;
            } else {
                EXPECT_NE(resmap.at<std::uint8_t>(r, c), 1);
            }
    // Guards against a cut with an empty sink side, where the equality above would not have been
    // tested at all.
    EXPECT_GT(checked, 0);
}

}  // namespace
