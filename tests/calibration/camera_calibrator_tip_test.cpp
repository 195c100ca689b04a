// A user who follows the calibrator's tips through opencv-doc's left lens (simulated_user.h),
// in every build: the sanitizer builds run the tips and the calibration this way too.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "calibration/simulated_user.h"

namespace {

using calibration_test::Camera;

// Hands that tilt the board up to 8 and up to 15 degrees, three users each. A calibration when
// the tips first ask for a turn of the board finds fx and fy within 3 % of the lens's or is
// refused for views that do not tell them; the tips then ask for tilted boards, and once they run
// out the calibration finds them.
TEST(CameraCalibrator, FollowingTheTipsCalibrates) {
    const Camera camera = calibration_test::leftCamera();
    const calibration_test::Renderer renderer(camera);
    for (const double most_tilt : {8.0, 15.0})
        for (const unsigned seed : {1u, 2u, 3u}) {
            SCOPED_TRACE("tilts up to " + std::to_string(most_tilt) + " degrees, seed " + std::to_string(seed));
            std::printf("tilts up to %.0f degrees, seed %u:\n", most_tilt, seed);
            calibration_test::UserPlan plan;
            plan.seed = seed;
            plan.most_tilt = most_tilt;
            const calibration_test::UserRun run = calibration_test::runUser(renderer, camera, plan);
            for (const calibration_test::Answer& answer : run.answers) calibration_test::checkAnswer(answer, camera);
            EXPECT_TRUE(run.tips_ran_out || run.gave_up);
        }
}

}  // namespace
