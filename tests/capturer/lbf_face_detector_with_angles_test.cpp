// Merging LBF detections by their eyes.
#include <gtest/gtest.h>

#include "capturer/lbf_face_detector_with_angles.h"
#include "support/engine_error.h"

namespace {

using qel::detector::DetectedFace;
using vultex_test::EngineError;
using vultex_test::errorOf;

DetectedFace face(int x, cv::Point2f left, cv::Point2f right, bool eyes = true) {
    DetectedFace f(cv::Rect(x, 0, 40, 40));
    f.eyes_flag = eyes;
    f.left_eye = left;
    f.right_eye = right;
    return f;
}

TEST(MergeByEyes, CloseEyesJoinTheEarlierDetection) {
    // Eye distance 20: the join distance is 6 from the running means.
    const auto merged = qel::mergeByEyes({face(1, {100, 100}, {120, 100}), face(2, {300, 100}, {320, 100}),
                                          face(3, {104, 100}, {124, 100}), face(4, {107, 103}, {122, 103})},
                                         0);
    ASSERT_EQ(merged.size(), 2u);
    EXPECT_EQ(merged[0].rect.x, 1);
    EXPECT_FLOAT_EQ(merged[0].left_eye.x, (100 + 104 + 107) / 3.f);
    EXPECT_FLOAT_EQ(merged[0].right_eye.y, (100 + 100 + 103) / 3.f);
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
    EXPECT_EQ(errorOf([&] { qel::mergeByEyes({face(1, {100, 100}, {120, 100}), face(2, {}, {}, false)}, 0); }),
              (EngineError{0, "Assertion 'objects[i].eyes_flag' failed, error code: 0x00000000."}));
}

}  // namespace
