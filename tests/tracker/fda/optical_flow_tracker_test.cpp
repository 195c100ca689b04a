#include "tracker/fda/optical_flow_tracker.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "image/image_builders.h"
#include "support/engine_error.h"
#include "tracker/tracker_test_images.h"

using facetrackerscommon::cvOpticalFlowTracker;
using qel::fitter::QelKeyPoints;
using vultex_test::EngineError;
using vultex_test::errorOf;

namespace {

cv::Mat texturedFrame(int seed) { return tracker_test::texture({320, 240}, CV_8UC3, seed); }

std::shared_ptr<imaget::ImageT> image(const cv::Mat& m) { return imaget::fromMat(m, false, true); }

using tracker_test::shifted;

const cv::RotatedRect kFace({160, 120}, {60, 80}, 0);
const QelKeyPoints kEyes = QelKeyPoints::fromEyes({145, 110}, {175, 110});

}  // namespace

TEST(OpticalFlowTracker, MeasuresTheFacesDisplacement) {
    const cvOpticalFlowTracker tracker;
    const cv::Mat frame = texturedFrame(1);
    const cv::Point2f same = tracker.track(image(frame), kFace, kEyes, image(frame));
    EXPECT_NEAR(same.x, 0, 1e-4);
    EXPECT_NEAR(same.y, 0, 1e-4);

    const cv::Point2f moved = tracker.track(image(frame), kFace, kEyes, image(shifted(frame, 3.5f, -2.f)));
    EXPECT_NEAR(moved.x, 3.5f, 0.15);
    EXPECT_NEAR(moved.y, -2.f, 0.15);

    // Dimmer and with less contrast, the windows still match (the flow itself drifts a little).
    cv::Mat dimmer;
    shifted(frame, 3.5f, -2.f).convertTo(dimmer, -1, 0.6, 30);
    const cv::Point2f dimmed = tracker.track(image(frame), kFace, kEyes, image(dimmer));
    EXPECT_NEAR(dimmed.x, 3.5f, 1.f);
    EXPECT_NEAR(dimmed.y, -2.f, 1.f);

    // A face that the frame's top edge cuts follows the picture, not the edge.
    const cv::RotatedRect top({160, 24}, {60, 80}, 0);
    const QelKeyPoints topEyes = QelKeyPoints::fromEyes({145, 16}, {175, 16});
    const cv::Point2f slid = tracker.track(image(frame), top, topEyes, image(shifted(frame, 3.5f, -2.f)));
    EXPECT_NEAR(slid.x, 3.5f, 0.5);
    EXPECT_NEAR(slid.y, -2.f, 0.5);

    // No eye points: nothing to seed from.
    EXPECT_EQ(tracker.track(image(frame), kFace, QelKeyPoints(), image(frame)), cv::Point2f(0, 0));
}

TEST(OpticalFlowTracker, LostFlowGivesTheLostValue) {
    const cvOpticalFlowTracker tracker;
    const cv::Mat frame = texturedFrame(2);
    // A next frame that moved far beyond the crop: every point leaves it.
    const cv::Mat black(frame.size(), CV_8UC3, cv::Scalar(0, 0, 0));
    const cv::Point2f lost = tracker.track(image(frame), kFace, kEyes, image(black));
    EXPECT_EQ(lost, cv::Point2f(cvOpticalFlowTracker::kLostFlow, cvOpticalFlowTracker::kLostFlow));
    // A hard cut to another picture: the flow ends somewhere, on windows unlike the ones it left.
    for (int other : {4, 5, 6}) {
        const cv::Point2f cut = tracker.track(image(frame), kFace, kEyes, image(texturedFrame(other)));
        EXPECT_EQ(cut, cv::Point2f(cvOpticalFlowTracker::kLostFlow, cvOpticalFlowTracker::kLostFlow)) << other;
    }
    // The same cut with the face at an edge of the frame: windows that reach past the edge see the
    // crop's dark border in both frames, which matches whatever the picture.
    for (const cv::Point2f& centre : {cv::Point2f(160, 12), cv::Point2f(12, 120), cv::Point2f(308, 228)}) {
        const cv::RotatedRect face(centre, {60, 80}, 0);
        const QelKeyPoints eyes = QelKeyPoints::fromEyes(centre + cv::Point2f(-15, -8), centre + cv::Point2f(15, -8));
        for (int other : {4, 5, 6}) {
            const cv::Point2f cut = tracker.track(image(frame), face, eyes, image(texturedFrame(other)));
            EXPECT_EQ(cut, cv::Point2f(cvOpticalFlowTracker::kLostFlow, cvOpticalFlowTracker::kLostFlow))
                << centre << " " << other;
        }
    }
}

TEST(OpticalFlowTracker, CornerSquaresStayInsideTheFrame) {
    const cvOpticalFlowTracker tracker;
    const cv::Mat frame = texturedFrame(3);
    // Face size 80: squares of side 12, resized by 40 / 12.
    for (const cv::Point2f& eye : {cv::Point2f(318, 238), cv::Point2f(1, 2), cv::Point2f(100, 100)}) {
        const std::vector<cv::Point2f> corners = tracker.detectCorners(frame, eye, 80);
        ASSERT_FALSE(corners.empty());
        EXPECT_LE(corners.size(), 5u);
        const float x0 = std::min(std::max(std::trunc(eye.x - 6), 0.f), 320.f - 13);
        const float y0 = std::min(std::max(std::trunc(eye.y - 6), 0.f), 240.f - 13);
        for (const cv::Point2f& c : corners) {
            EXPECT_GE(c.x, x0);
            EXPECT_LT(c.x, x0 + 12);
            EXPECT_GE(c.y, y0);
            EXPECT_LT(c.y, y0 + 12);
        }
    }
}

TEST(OpticalFlowTracker, MatrixHelpersCheckTheirShapes) {
    const cv::Mat A = facetrackerscommon::toHomogeneous(cv::Mat(cv::Matx23f(2, 0, 4, 0, 2, -6)));
    EXPECT_EQ(A.type(), CV_64F);
    EXPECT_EQ(cv::norm(A, cv::Mat(cv::Matx33d(2, 0, 4, 0, 2, -6, 0, 0, 1))), 0);
    EXPECT_EQ(facetrackerscommon::transformPoint({1, 1}, A, false), cv::Point2f(6, -4));
    EXPECT_EQ(facetrackerscommon::transformPoint({6, -4}, A, true), cv::Point2f(1, 1));
    EXPECT_EQ(errorOf([] { facetrackerscommon::toHomogeneous(cv::Mat::eye(3, 3, CV_32F)); }),
              (EngineError{0x7ce8cc6e, "Assertion 't_mat.rows == 2' failed, error code: 0x7ce8cc6e."}));
    EXPECT_EQ(errorOf([] { facetrackerscommon::toHomogeneous(cv::Mat::eye(2, 2, CV_32F)); }),
              (EngineError{0xce166bf8, "Assertion 't_mat.cols == 3' failed, error code: 0xce166bf8."}));
    EXPECT_EQ(errorOf([] { facetrackerscommon::transformPoint({0, 0}, cv::Mat::eye(2, 3, CV_32F), false); }),
              (EngineError{0xdd30a60f, "Assertion 'matrix_transform.rows == 3' failed, error code: 0xdd30a60f."}));
}
