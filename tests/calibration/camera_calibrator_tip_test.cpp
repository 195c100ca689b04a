// A user who follows the calibrator's tips through opencv-doc's left lens (simulated_user.h), in
// every build: the sanitizer builds run the tips, the assessment of the views and the calibration
// this way. The table of lenses, hands and users runs in the Release build
// (camera_calibrator_users_test.cpp).
#include <gtest/gtest.h>

#include "calibration/simulated_user.h"

namespace {

// A hand that tilts the board up to 8 degrees. Every calibration on the way finds fx and fy
// within 3 % of the lens's or is refused, naming what to add, where getTip still shows a tip; the
// tips run out, and the calibration then finds them.
TEST(CameraCalibrator, FollowingTheTipsCalibrates) {
    const calibration_test::Camera camera = calibration_test::leftCamera();
    const calibration_test::Renderer renderer(camera);
    calibration_test::UserPlan plan;
    plan.stops = {8};
    const calibration_test::UserRun run = calibration_test::runUser(renderer, camera, plan);
    for (const calibration_test::Answer& answer : run.answers) calibration_test::checkAnswer(answer, camera);
    EXPECT_TRUE(run.tips_ran_out);
    ASSERT_FALSE(run.answers.empty());
    EXPECT_EQ(run.answers.back().code, 0u) << run.answers.back().message;
}

}  // namespace
