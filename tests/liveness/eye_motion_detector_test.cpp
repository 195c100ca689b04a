// The eye-motion detector: a picture moved as a whole gives no event, eye-band motion does;
// the crop layout and the resets.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "image/image_builders.h"
#include "liveness/eye_motion_detector.h"
#include "liveness_test_support.h"
#include "support/engine_error.h"

namespace {

using qel::EyeMotionDetector;
using liveness_test::fdaAroundEyes;
using liveness_test::image;
using liveness_test::texture;

cv::Point2f apply(const cv::Matx33d& h, const cv::Point2f& p) {
    const cv::Vec3d q = h * cv::Vec3d(p.x, p.y, 1);
    return {static_cast<float>(q[0] / q[2]), static_cast<float>(q[1] / q[2])};
}

TEST(EyeMotionDetector, CropsTheEyesOntoTheFixedLayout) {
    const auto crop = EyeMotionDetector::cropEyes(image(texture(1)), fdaAroundEyes({130, 110}, {190, 122}));
    ASSERT_EQ(crop.image.size(), cv::Size(100, 60));
    EXPECT_EQ(crop.image.type(), CV_8UC1);
    const auto left = crop.keypoints.getPoint(qel::fitter::QelKeyPoints::FF_LEFT_EYE);
    const auto right = crop.keypoints.getPoint(qel::fitter::QelKeyPoints::FF_RIGHT_EYE);
    EXPECT_NEAR(left.x, 27.5, 1e-3);
    EXPECT_NEAR(left.y, 30, 1e-3);
    EXPECT_NEAR(right.x, 72.5, 1e-3);
    EXPECT_NEAR(right.y, 30, 1e-3);
    // Eyes closer than 45 px give no crop.
    EXPECT_TRUE(EyeMotionDetector::cropEyes(image(texture(1)), fdaAroundEyes({130, 110}, {174, 110})).image.empty());
    EXPECT_EQ(vultex_test::errorOf([] { EyeMotionDetector::cropEyes(nullptr, fdaAroundEyes({0, 0}, {50, 0})); }),
              (vultex_test::EngineError{0xffe2a9f8, "Assertion 'image' failed, error code: 0xffe2a9f8."}));
}

// A picture moved by small homographies gives no event, whether its landmarks follow it or stay
// where they were (a fitter that lags: the crops then move with the picture).
TEST(EyeMotionDetector, APictureMovedByHomographiesGivesNoEvent) {
    const cv::Mat base = texture(2);
    const cv::Point2f left(137, 115), right(185, 117);
    for (const bool follow : {true, false}) {
        SCOPED_TRACE(follow ? "landmarks follow" : "landmarks stay");
        cv::RNG rng(11);
        EyeMotionDetector detector;
        int scored = 0;
        for (int k = 0; k < 12; ++k) {
            const double angle = rng.uniform(-2.0, 2.0) * CV_PI / 180, scale = rng.uniform(0.97, 1.03);
            const cv::Point2d centre(160, 120);
            const cv::Matx33d turn(scale * std::cos(angle), -scale * std::sin(angle), 0, scale * std::sin(angle),
                                   scale * std::cos(angle), 0, 0, 0, 1);
            const cv::Matx33d toCentre(1, 0, -centre.x, 0, 1, -centre.y, 0, 0, 1);
            const cv::Matx33d back(1, 0, centre.x + rng.uniform(-3.0, 3.0), 0, 1, centre.y + rng.uniform(-3.0, 3.0), 0,
                                   0, 1);
            cv::Matx33d h = back * turn * toCentre;
            h(2, 0) = rng.uniform(-2e-5, 2e-5);
            h(2, 1) = rng.uniform(-2e-5, 2e-5);
            cv::Mat moved;
            cv::warpPerspective(base, moved, h, base.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
            detector.process(image(moved), follow ? fdaAroundEyes(apply(h, left), apply(h, right))
                                                  : fdaAroundEyes(left, right));
            scored += k > 0 && !detector.scores().empty();
            ASSERT_EQ(detector.eventsCount(), 0) << "frame " << k;
        }
        EXPECT_GE(scored, 6);  // pairs were scored, not dropped as large motion
    }
}

TEST(EyeMotionDetector, ABandOverBothEyesMovedTwoPixelsDownIsAnEvent) {
    const cv::Mat base = texture(3);
    const cv::Point2f left(137, 115), right(182, 115);  // 45 px apart: crop pixels are frame pixels
    cv::Mat moved = base.clone();
    const cv::Rect band(115, 105, 90, 20);
    base(band - cv::Point(0, 2)).copyTo(moved(band));
    EyeMotionDetector detector;
    const auto keypoints = fdaAroundEyes(left, right);
    detector.process(image(base), keypoints);
    EXPECT_EQ(detector.eventsCount(), 0);  // the first sample only stores its crop
    detector.process(image(moved), keypoints);
    EXPECT_EQ(detector.eventsCount(), 1);
    EXPECT_TRUE(detector.scores().empty());
    // Close eyes break the chain: the next pair starts anew.
    detector.process(image(base), fdaAroundEyes(left, left + cv::Point2f(40, 0)));
    detector.process(image(moved), keypoints);
    EXPECT_EQ(detector.eventsCount(), 1);
    EXPECT_TRUE(detector.scores().empty());
}

}  // namespace
