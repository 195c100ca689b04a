/*
 * Checks how a head, held as a matrix from the unit square to image pixels, is moved by point
 * pairs, corrected by landmarks and reported as a rectangle. Squares with known centre, side and
 * angle give exact expected matrices, and seeded noise or flat grey images decide whether corners
 * can be found. Landmark corrections are compared in head squares, so face squares go through
 * faceToHeadTransform first, which changes its argument in place.
 */
#include "tracker/legacy/face_head.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "support/engine_error.h"
#include "tracker/planar_transform.h"

using namespace libkoratracker;
namespace fc = facetrackerscommon;

namespace {

// Unit square onto a square of `side` centred at `centre`, turned by `degrees`.
cv::Mat squareAt(cv::Point2f centre, float side, float degrees = 0) {
    // The translation puts (0.5, 0.5) on the centre. For centre (100, 100), side 80 and no turn it
    // is (60, 60), so the square spans 60 to 140 both ways.
    const float a = degrees * static_cast<float>(CV_PI) / 180, c = std::cos(a) * side, s = std::sin(a) * side;
    return (cv::Mat_<float>(3, 3) << c, -s, centre.x - 0.5f * (c - s), s, c, centre.y - 0.5f * (s + c), 0, 0, 1);
}

// Largest absolute difference of any one element, so a single wrong entry is not averaged away.
double maxDiff(const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_INF); }

// Noise: corners everywhere, with scores that differ.
cv::Mat noise(int rows, int cols) {
    cv::Mat image(rows, cols, CV_8UC3);
    // The fixed seed gives the same picture on each run; the upper bound 256 is exclusive.
    cv::RNG(1).fill(image, cv::RNG::UNIFORM, 0, 256);
    return image;
}

}  // namespace

TEST(FaceHead, TrackWithPointsMovesTheHeadByAgreeingPairs) {
    FaceHead head(7, squareAt({100, 100}, 80));
    // A plain cv::Mat copy would share the head's data and hide a change made in place.
    const cv::Mat before = head.transform.clone();
    const std::vector<cv::Point2f> four(4, {100, 100});
    EXPECT_THROW(head.trackWithPoints(four, four), std::runtime_error);
    EXPECT_THROW(head.trackWithPoints(std::vector<cv::Point2f>(6), std::vector<cv::Point2f>(5)), std::runtime_error);
    EXPECT_EQ(maxDiff(head.transform, before), 0);

    std::vector<cv::Point2f> first, second;
    for (int i = 0; i < 10; ++i) {
        // x runs from 70 to 133 and y from 80 to 96, all inside the head's 60 to 140 square.
        first.emplace_back(70.0f + 7 * i, 80.0f + 4 * (i % 5));
        second.push_back(first.back() + cv::Point2f(3, -2));
    }
    // Added last, so that dropping it leaves head.points[i] lined up with second[i] in the loop
    // below.
    first.emplace_back(500, 500);  // outside the head: its prediction is not kept
    second.emplace_back(503, 498);
    std::vector<bool> good;
    ASSERT_TRUE(head.trackWithPoints(first, second, &good));
    EXPECT_EQ(good.size(), first.size());
    EXPECT_LT(maxDiff(head.motion, (cv::Mat_<float>(3, 3) << 1, 0, 3, 0, 1, -2, 0, 0, 1)), 1e-3);
    EXPECT_LT(cv::norm(fc::transformRotatedRect(head.transform).center - cv::Point2f(103, 98)), 1e-3);
    EXPECT_EQ(head.points.size(), 10u);
    for (size_t i = 0; i < head.points.size(); ++i)
        EXPECT_LT(cv::norm(fc::toImageCoordinates(head.transform, {head.points[i]})[0] - second[i]), 1e-3);
}

TEST(FaceHead, FeaturesAreTheHeadsPointsThenCornersInsideItsEllipse) {
    // In pixels these are (100, 100), (101.6, 100) and (76, 100). The flat grey image adds no
    // corners, so only the head's own points can come back, and the old entry in features must be
    // gone.
    FaceHead head(1, squareAt({100, 100}, 80), cv::Mat(), {{0.5f, 0.5f}, {0.52f, 0.5f}, {0.2f, 0.5f}});
    std::vector<cv::Point2f> features{{1, 1}};
    head.getFeatures(cv::Mat(200, 200, CV_8UC3, cv::Scalar::all(90)), features);
    ASSERT_EQ(features.size(), 2u);  // (0.52, 0.5) is nearer than 0.105 to (0.5, 0.5)
    EXPECT_LT(cv::norm(features[0] - cv::Point2f(100, 100)), 1e-3);
    EXPECT_LT(cv::norm(features[1] - cv::Point2f(76, 100)), 1e-3);
    FaceHead bare(2, squareAt({100, 100}, 80));
    bare.getFeatures(cv::Mat(200, 200, CV_8UC3, cv::Scalar::all(90)), features);
    EXPECT_TRUE(features.empty());

    const cv::Mat board = noise(200, 200);
    bare.getFeatures(board, features);
    // This head has no points of its own, so all 25 are corners found in the noise.
    EXPECT_EQ(features.size(), 25u);

    // Half outside the image: corners only in the clipped part; wholly outside: none.
    const cv::Mat half = squareAt({200, 100}, 80);
    // The square spans x from 160 to 240 in an image 200 wide. Its inscribed circle has radius 40,
    // which bounds the distance checked below.
    const std::vector<cv::Point2f> corners = detectFeatures(board, half, 5);
    EXPECT_FALSE(corners.empty());
    for (const cv::Point2f& p : corners) {
        EXPECT_LT(p.x, 200);
        EXPECT_LE(cv::norm(p - cv::Point2f(200, 100)), 40.01);
    }
    EXPECT_TRUE(detectFeatures(board, squareAt({400, 100}, 80), 5).empty());
}

TEST(FaceHead, LandmarksCorrectTheHeadOnlyWhenTheyAgree) {
    const std::vector<cv::Point2f> model{{0.3f, 0.35f}, {0.7f, 0.35f}, {0.5f, 0.55f}, {0.35f, 0.75f}, {0.65f, 0.75f}};
    struct Case {
        const char* name;
        cv::Mat current, face;  // the head now, and the face square the landmarks come from
        bool corrected;
    };
    // Position, size and angle are each tested on both sides or past their limit. 178 and 182
    // degrees are 4 apart, though the same angles written as 178 and -178 differ by 356.
    const Case cases[] = {
        {"2% off in place", squareAt({102, 100}, 100), squareAt({100, 100}, 100), true},
        {"6% wider", squareAt({100, 100}, 100), squareAt({100, 100}, 106), false},
        {"15% off in place", squareAt({115, 100}, 100), squareAt({100, 100}, 100), false},
        {"4 degrees across the half turn", squareAt({100, 100}, 100, 178), squareAt({100, 100}, 100, 182), true},
        {"60 degrees", squareAt({100, 100}, 100), squareAt({100, 100}, 100, 60), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cloned because faceToHeadTransform writes into the matrix, and a plain copy would alter
        // the case itself.
        cv::Mat current = c.current.clone(), fitted = c.face.clone();
        faceToHeadTransform(current, 0);
        faceToHeadTransform(fitted, 0);
        FaceHead head(1, current);
        head.updateByLandmarks(fc::applyTransform(model, c.face), model, false);
        // An accepted correction goes a quarter of the way: 2 pixels off in x becomes 1.5. A
        // refused one leaves the head where it was.
        const cv::Mat expected = c.corrected ? cv::Mat(0.75 * current + 0.25 * fitted) : current;
        EXPECT_LT(maxDiff(head.transform, expected), 1e-2);
        EXPECT_EQ(c.corrected, maxDiff(head.transform, current) > 1e-2);
    }
    // Fitted on the frame before the last motion: corrected there, then moved again.
    cv::Mat start = squareAt({102, 100}, 100), fitted = squareAt({100, 100}, 100);
    faceToHeadTransform(start, 0);
    faceToHeadTransform(fitted, 0);
    const cv::Mat motion = (cv::Mat_<float>(3, 3) << 1, 0, 10, 0, 1, 5, 0, 0, 1);
    FaceHead moved(1, motion * start, motion);
    // The landmarks belong to the frame before the motion. The x error of 2 shrinks to 1.5 there,
    // and only then is the shift of (10, 5) applied.
    moved.updateByLandmarks(fc::applyTransform(model, squareAt({100, 100}, 100)), model, true);
    EXPECT_LT(maxDiff(moved.transform, motion * cv::Mat(0.75 * start + 0.25 * fitted)), 1e-2);
}

TEST(FaceHead, HeadAndFaceSquaresAndTheReportedRectangle) {
    const cv::Mat face = fc::rectToTransform({10, 20, 60, 50});
    cv::Mat t = face.clone();
    faceToHeadTransform(t, 0);
    EXPECT_NEAR(fc::transformRotatedRect(t).size.width, 60 * 0.76, 1e-3);
    headToFaceTransform(t);
    EXPECT_LT(maxDiff(t, face), 1e-4);

    // The centre is 100 + 76 / 2 = 138 and 100 + 95 / 2 = 147.5. The reported size is the face's:
    // 76 / 0.76 and 95 / 0.95 both give 100.
    std::vector<FaceHead> heads{FaceHead(4, (cv::Mat_<float>(3, 3) << 76, 0, 100, 0, 95, 100, 0, 0, 1))};
    heads[0].occludedFrames = 1;
    heads[0].keyPoints = qel::fitter::QelKeyPoints::fromEyes({1, 2}, {3, 4});
    std::vector<cv::RotatedRect> rects;
    std::vector<std::int32_t> ids;
    std::vector<bool> occluded;
    std::vector<qel::fitter::QelKeyPoints> keyPoints;
    describeHeads(heads, &rects, &ids, &occluded, &keyPoints);
    ASSERT_EQ(rects.size(), 1u);
    EXPECT_NEAR(rects[0].center.x, 138, 1e-3);
    EXPECT_NEAR(rects[0].center.y, 147.5, 1e-3);
    EXPECT_NEAR(rects[0].size.width, 100, 1e-3);
    EXPECT_NEAR(rects[0].size.height, 100, 1e-3);
    EXPECT_EQ(rects[0].angle, 0);
    EXPECT_EQ(ids, std::vector<std::int32_t>{4});
    EXPECT_EQ(occluded, std::vector<bool>{true});
    EXPECT_EQ(keyPoints[0].points.size(), 2u);

    // Copies own their transform and share the motion.
    FaceHead copy = heads[0];
    copy.transform.at<float>(0, 2) = 0;
    // Writing into the matrix reaches the other head too, whereas the transform above was changed
    // in the copy alone.
    copy.motion.at<float>(0, 2) = 9;
    EXPECT_EQ(heads[0].transform.at<float>(0, 2), 100);
    EXPECT_EQ(heads[0].motion.at<float>(0, 2), 9);
}
