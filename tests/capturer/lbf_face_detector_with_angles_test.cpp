// The LBF detector with angles on a drawn scene, and merging detections by their eyes.
#include <gtest/gtest.h>

#include <cstdio>

#include <opencv2/imgproc.hpp>

#include "capturer/lbf_face_detector_with_angles.h"
#include "capturer/test_fitters.h"
#include "detector/lbf/lbf_scene.h"
#include "image/image_builders.h"
#include "support/engine_error.h"
#include "support/temp_path.h"

namespace {

using qel::detector::DetectedFace;
using vultex_test::EngineError;
using vultex_test::errorOf;

// The rectangle's x serves as a tag: the merge tests read it back to see which input detection a
// merged result was built on.
DetectedFace face(int x, cv::Point2f left, cv::Point2f right, bool eyes = true) {
    DetectedFace f(cv::Rect(x, 0, 40, 40));
    f.eyes_flag = eyes;
    f.left_eye = left;
    f.right_eye = right;
    return f;
}

// The fourth face shows why the mean matters. Its left eye is about 7.6 pixels from the first
// face's, but after the third face joins the mean is (102, 100), which is about 5.8 away and
// within 6.
TEST(MergeByEyes, CloseEyesJoinTheEarlierDetection) {
    // Eye distance 20: the join distance is 6 from the running means.
    const auto merged = qel::mergeByEyes({face(1, {100, 100}, {120, 100}), face(2, {300, 100}, {320, 100}),
                                          face(3, {104, 100}, {124, 100}), face(4, {107, 103}, {122, 103})},
                                         0);
    ASSERT_EQ(merged.size(), 2u);
    // The group keeps the rectangle of its earliest member; only the eyes are averaged.
    EXPECT_EQ(merged[0].rect.x, 1);
    EXPECT_FLOAT_EQ(merged[0].left_eye.x, (100 + 104 + 107) / 3.f);
    EXPECT_FLOAT_EQ(merged[0].right_eye.y, (100 + 100 + 103) / 3.f);
    // With a minimum size of 0 a lone detection survives, its eyes unchanged.
    EXPECT_EQ(merged[1].rect.x, 2);
    EXPECT_EQ(merged[1].left_eye, cv::Point2f(300, 100));
    // A group must have at least the minimum size.
    EXPECT_EQ(qel::mergeByEyes({face(1, {100, 100}, {120, 100}), face(2, {300, 100}, {320, 100}),
                                face(3, {104, 100}, {124, 100})},
                               2)
                  .size(),
              1u);
    // One detection is passed on unchecked; with more, every one needs eyes.
    EXPECT_EQ(qel::mergeByEyes({face(1, {}, {}, false)}, 0).size(), 1u);
    // The lack of eyes is reported even though it is the second detection that has none.
    EXPECT_EQ(errorOf([&] { qel::mergeByEyes({face(1, {100, 100}, {120, 100}), face(2, {}, {}, false)}, 0); }),
              (EngineError{0, "Assertion 'objects[i].eyes_flag' failed, error code: 0x00000000."}));
}

TEST(LBFFaceDetectorWithAngles, DetectsOnAFrameWithinTheLimitAndFitsOnTheFullFrame) {
    const std::string path = test_support::uniqueTempPath("lbf_with_angles_scene.bin");
    vultex_test::lbf::writeFile(path, lbf_scene::DetectorFile().bytes());
    const cv::Point2f corner(200, 60);
    const float side = 104;
    cv::Mat scene = lbf_scene::blankScene();
    lbf_scene::drawFace(scene, corner, side, 0);
    cv::Mat doubled;
    // The same scene at twice the size lets the two results be compared by a plain factor of 2.
    cv::resize(scene, doubled, cv::Size(1280, 960), 0, 0, cv::INTER_LINEAR);
    qel::detector::DetectionParams params;
    params.scale_factor = 1.1f;
    params.with_angles = true;
    // The fitter returns the same two points whatever it is given, and records its arguments. The
    // checks on the eyes therefore read last_left, not the landmarks.
    auto fitter = cv::makePtr<capturer_test::FixedFitter>(qel::fitter::QelKeyPoints::fromEyes({1, 2}, {3, 4}));
    qel::LBFFaceDetectorWithAngles detector(qel::fitter::QelKeyPoints::PS_ESR, {fitter}, params, path, 640, 480);
    // The model file is needed only during construction, so both detections below run after its
    // removal.
    std::remove(path.c_str());

    // 640 + 480 is not beyond the limit: the frame as it is. 1280 x 960 is shrunk by a half, and
    // its face comes back in full-size coordinates.
    std::vector<qel::FaceWithLandmarks> found;
    std::vector<cv::Point2f> fitted_left;
    for (const cv::Mat& frame : {scene, doubled}) {
        const auto faces = detector.detect(imaget::fromMat(frame, false, false));
        ASSERT_EQ(faces.size(), 1u) << frame.cols;
        EXPECT_EQ(faces[0].rrect.angle, 0.f);
        EXPECT_EQ(faces[0].id, -1);
        EXPECT_EQ(faces[0].landmarks.points.size(), 2u);
        // The focal length is the width of the frame as given, 640 and then 1280, so the shrunk
        // copy does not reach the fitter's arguments.
        EXPECT_EQ(fitter->last_focal_length, frame.cols);
        found.push_back(faces[0]);
        fitted_left.push_back(fitter->last_left);
    }
    const cv::Point2f left_eye = corner + lbf_scene::kLeftEye * side;
    // The tolerance is 0.2 * 0.4 * 104, about 8.3 pixels.
    EXPECT_LT(cv::norm(fitted_left[0] - left_eye), 0.2 * 0.4 * side);
    EXPECT_LT(cv::norm(fitted_left[1] - 2 * fitted_left[0]), 2);
    EXPECT_LT(cv::norm(found[1].rrect.center - 2 * found[0].rrect.center), 2);
    EXPECT_NEAR(found[1].rrect.size.width, 2 * found[0].rrect.size.width, 2);
    // The model file was removed above, so each attempt writes it anew. It is removed again
    // whether or not the construction throws, as errorOf returns the error as a value.
    const auto build = [&](std::vector<cv::Ptr<qel::fitter::IFitter>> fitters) {
        vultex_test::lbf::writeFile(path, lbf_scene::DetectorFile().bytes());
        const auto error = errorOf([&] { qel::LBFFaceDetectorWithAngles(5, fitters, params, path, 640, 480); });
        std::remove(path.c_str());
        return error;
    };
    EXPECT_EQ(build({}), (EngineError{0, "Assertion '_fitters.size() > 0' failed, error code: 0x00000000."}));
    // The valid first entry does not hide the null second one: the fitters are checked one by one.
    EXPECT_EQ(build({fitter, nullptr}), (EngineError{0, "Assertion '_fitters[i]' failed, error code: 0x00000000."}));
}

}  // namespace
