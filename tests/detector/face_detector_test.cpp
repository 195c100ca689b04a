/*
 * Tests the defaults of the detection records, the rectangle overloads of the detector interface
 * and the bridge that runs such a detector with engine-style options. FixedDetector returns preset
 * records and notes the size of the image it was given. That shows how the bridge turned the image
 * before the search and how it mapped the boxes back. The helper record fills the eye, point and
 * angle fields as well, so the tests can tell which of them the bridge passes on.
 */
#include "detector/face_detector.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "detector/detector_bridge.h"
#include "image/image_builders.h"
#include "image/image_t.h"
#include "support/engine_error.h"

namespace qel::detector {
namespace {

// Returns fixed records and remembers the size of the image it was given.
class FixedDetector : public QelFaceDetector {
public:
    using QelFaceDetector::detect;
    bool detect(const std::shared_ptr<imaget::ImageT>& image, std::vector<DetectedRect>& records, bool) override {
        seen = {image->cols, image->rows};
        records = result;
        return ran;
    }
    bool empty() override { return false; }
    void setMinNeighbors(int) override {}
    void setMinSize(double) override {}
    void setMaxSize(int) override {}
    void setScaleFactor(double) override {}
    void setThreshold(double) override {}

    std::vector<DetectedRect> result;
    // The return value of detect, kept apart from result so that a test can combine records with a
    // run that reports failure.
    bool ran = true;
    cv::Size seen;
};

DetectedRect record(cv::Rect rect, float score) {
    DetectedRect r;
    r.rect = rect;
    r.score = score;
    r.eyes_flag = r.points_flag = true;
    r.points[0] = {1, 2};
    r.points[1] = {3, 4};
    r.angle_flag = true;
    r.angle = 12;
    return r;
}

std::shared_ptr<imaget::ImageT> blackImage(int cols, int rows) {
    // cv::Mat takes rows before columns, the reverse of this function's own parameters.
    return imaget::fromMat(cv::Mat(rows, cols, CV_8UC3, cv::Scalar::all(0)), false, false);
}

TEST(DetectionRecords, Defaults) {
    const DetectedFace face;
    EXPECT_FALSE(face.rotated_rect_flag || face.eyes_flag || face.score_flag || face.up_flag);
    EXPECT_EQ(face.score, 1.0f);
    // Image rows count downwards, so a negative y points to the top of the picture.
    EXPECT_EQ(face.up, cv::Point2f(0, -1));
    EXPECT_EQ(face.angle, 0.f);
    EXPECT_EQ(DetectedFace(cv::Rect(1, 2, 3, 4)).rect, cv::Rect(1, 2, 3, 4));

    const DetectedRect rect;
    EXPECT_EQ(rect.id, -1);
    EXPECT_EQ(rect.score, 1.0f);
    EXPECT_EQ(rect.points[7], cv::Point2f(0, 0));

    const DetectionParams params;
    EXPECT_EQ(params.base_angle, 0);
    EXPECT_EQ(params.min_size, cv::Size(48, 48));
    EXPECT_EQ(params.threshold, 0.995f);

    const FaceWithLandmarks with_landmarks;
    EXPECT_EQ(with_landmarks.id, -1);
    EXPECT_TRUE(with_landmarks.landmarks.points.empty());
    EXPECT_EQ(with_landmarks.frame_delay, 0);
}

TEST(QelFaceDetector, RectangleOverloadsFollowTheRecords) {
    FixedDetector detector;
    const auto image = blackImage(8, 6);
    // Both outputs start out filled, so the checks show that the overloads reset them even when
    // nothing is found.
    cv::Rect first(9, 9, 9, 9);
    std::vector<cv::Rect> rects = {{1, 1, 1, 1}};

    EXPECT_FALSE(detector.detect(image, first, false));  // nothing found
    EXPECT_EQ(first, cv::Rect());
    EXPECT_FALSE(detector.detect(image, rects, false));
    EXPECT_TRUE(rects.empty());

    detector.result = {record({1, 2, 3, 4}, .9f), record({5, 6, 7, 8}, .8f)};
    EXPECT_TRUE(detector.detect(image, first, false));
    EXPECT_EQ(first, cv::Rect(1, 2, 3, 4));
    EXPECT_TRUE(detector.detect(image, rects, false));
    EXPECT_EQ(rects, (std::vector<cv::Rect>{{1, 2, 3, 4}, {5, 6, 7, 8}}));

    detector.ran = false;  // records but no run
    // A false from the record overload outweighs its records: both rectangle overloads return
    // false and leave their output empty, although two records were delivered.
    EXPECT_FALSE(detector.detect(image, first, false));
    EXPECT_EQ(first, cv::Rect());
    EXPECT_FALSE(detector.detect(image, rects, false));
    EXPECT_TRUE(rects.empty());
}

TEST(FaceDetector, CheckFaceIsNotImplementedByDefault) {
    // Overrides detect alone, so the call below reaches the base class's checkFace. The override
    // may stay private, because detect is not called here.
    class NoVerifier : public FaceDetector {
        std::vector<DetectedFace> detect(const std::shared_ptr<imaget::ImageT>&, const DetectionParams&, const cv::Mat&) override {
            return {};
        }
    } engine;
    EXPECT_EQ(vultex_test::errorOf([&] { engine.checkFace(blackImage(4, 4), {1, 1}, {2, 1}, DetectionParams()); }),
              (vultex_test::EngineError{0, "Error 'FaceDetector::checkFace not implemented', error code: 0x00000000."}));
}

TEST(DetectorBridge, TurnsDetectsAndMapsBack) {
    FixedDetector detector;
    detector.result = {record({10, 20, 30, 40}, .75f)};
    DetectionParams params;
    params.base_angle = 1;
    const auto faces = detectThroughBridge(detector, blackImage(640, 480), params, {0x1234});
    // Base angle 1 is a quarter turn, so the detector sees the 640 x 480 image with its sides
    // swapped.
    EXPECT_EQ(detector.seen, cv::Size(480, 640));
    ASSERT_EQ(faces.size(), 1u);
    // The turned image is 480 wide, so the box's x of 10 and width of 30 become y = 480 - 10 - 30
    // = 440 and height 30. Its y of 20 and height of 40 become x and width directly.
    EXPECT_EQ(faces[0].rect, cv::Rect(20, 440, 40, 30));
    EXPECT_EQ(faces[0].score, .75f);
    // The score is passed on while its flag stays clear. With these rules the eyes and the angle
    // of the record are dropped.
    EXPECT_FALSE(faces[0].score_flag || faces[0].eyes_flag || faces[0].up_flag || faces[0].rotated_rect_flag);
    EXPECT_EQ(faces[0].left_eye, cv::Point2f(0, 0));
    EXPECT_EQ(faces[0].angle, 0.f);
}

TEST(DetectorBridge, RulesChooseEyesAndTurning) {
    FixedDetector detector;
    detector.result = {record({10, 20, 30, 40}, .5f), record({1, 1, 2, 2}, .4f)};
    DetectionParams params;
    params.base_angle = 3;

    // The third value of the rules lets the eyes through. They arrive with the record's own
    // coordinates, and eyes_flag stays clear all the same.
    auto faces = detectThroughBridge(detector, blackImage(64, 48), params, {0x1234, true, true});
    ASSERT_EQ(faces.size(), 2u);
    EXPECT_EQ(faces[0].left_eye, cv::Point2f(1, 2));
    EXPECT_EQ(faces[0].right_eye, cv::Point2f(3, 4));
    EXPECT_FALSE(faces[0].eyes_flag);

    // With the second value false the image is not turned in spite of base angle 3, so the
    // detector sees it as it is and the boxes come back unchanged.
    faces = detectThroughBridge(detector, blackImage(64, 48), params, {0x1234, false});
    EXPECT_EQ(detector.seen, cv::Size(64, 48));
    EXPECT_EQ(faces[1].rect, cv::Rect(1, 1, 2, 2));
}

TEST(DetectorBridge, RecordsWithoutARunFailTheCountCheck) {
    FixedDetector detector;
    detector.result = {record({1, 1, 2, 2}, .4f)};
    detector.ran = false;
    // The error carries the code given in the rules, which lets a caller of the bridge be told
    // apart by it.
    EXPECT_EQ(vultex_test::errorOf([&] { detectThroughBridge(detector, blackImage(8, 8), DetectionParams(), {0x30091fd7}); }),
              (vultex_test::EngineError{0x30091fd7, "Assertion failed, error code: 0x30091fd7."}));
    // A failed run without records passes the count check and gives an empty list, not an error.
    detector.result.clear();
    EXPECT_TRUE(detectThroughBridge(detector, blackImage(8, 8), DetectionParams(), {0x30091fd7}).empty());
}

}  // namespace
}  // namespace qel::detector
