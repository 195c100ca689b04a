/*
 * Checks the roll, yaw and pitch found from a head's top and front vectors. One test uses an
 * upright frontal head; the other builds vectors from known angles and expects the same angles
 * back, with a constant added to the pitch.
 */
#include "fitter/head_angles.h"

#include <gtest/gtest.h>

#include <cmath>

using qel::fitter::estimateHeadAngles;

namespace {

// 15 degrees in radians.
constexpr float kPitchOffset = 0.2617994f;

TEST(HeadAngles, UprightFrontalFaceHasOnlyThePitchOffset) {
    const auto a = estimateHeadAngles({0, 0, 1}, {0, -1, 0});
    EXPECT_FLOAT_EQ(a.roll, 0.f);
    EXPECT_FLOAT_EQ(a.yaw, 0.f);
    EXPECT_FLOAT_EQ(a.pitch, kPitchOffset);
    // The returned directions use other axes: the input's z becomes -y, and its y becomes z.
    EXPECT_EQ(a.top_direction, cv::Point3f(0, -1, 0));
    EXPECT_EQ(a.front_direction, cv::Point3f(0, 0, -1));
}

TEST(HeadAngles, SearchRecoversTheAnglesOfItsOwnModel) {
    struct Case {
        float roll, yaw, pitch;
    };
    for (const Case& c : {Case{0.3f, 0.f, 0.f}, Case{0.2f, 0.3f, -0.1f}, Case{-0.1f, -0.4f, 0.25f}}) {
        const float sr = std::sin(c.roll), cr = std::cos(c.roll), sy = std::sin(c.yaw), cy = std::cos(c.yaw);
        const float sp = std::sin(c.pitch), cp = std::cos(c.pitch);
        // With three zero angles these formulas give (0, 0, 1) and (0, -1, 0), the input of the
        // frontal test.
        const cv::Point3f top(sr * cp, sp, cr * cp);
        const cv::Point3f front(cr * sy + sr * sp * cy, -cp * cy, cr * sp * cy - sr * sy);
        const auto a = estimateHeadAngles(top, front);
        EXPECT_NEAR(a.roll, c.roll, 2e-3f);
        EXPECT_NEAR(a.yaw, c.yaw, 2e-3f);
        EXPECT_NEAR(a.pitch, c.pitch + kPitchOffset, 2e-3f);
        EXPECT_NEAR(a.top_direction.x, top.x, 2e-3f);
        EXPECT_NEAR(a.top_direction.y, -top.z, 2e-3f);
        EXPECT_NEAR(a.front_direction.z, front.y, 2e-3f);
    }
}

}  // namespace
