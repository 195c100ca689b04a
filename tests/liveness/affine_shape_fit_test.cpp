// The affine shape fit: exact rigid tracks need the free depth, the stopping rule, the data checks,
// the normal equations' sums.
#include <gtest/gtest.h>

#include "liveness/affine_shape_fit.h"
#include "liveness_test_support.h"
#include "support/engine_error.h"

namespace {

using qel::AffineShapeFit;
using liveness_test::Pose;
using vultex_test::EngineError;
using vultex_test::errorOf;

// F frames of a random solid (x, y in +-50 px, depth +-30 px) turned through yaw +-30 and pitch
// +-10 degrees, with no noise.
AffineShapeFit::Data rigidTracks(int frames, int points, double depth = 30, double noise = 0) {
    cv::RNG rng(7);
    std::vector<cv::Point3d> shape;
    for (int i = 0; i < points; ++i)
        shape.emplace_back(rng.uniform(-50.0, 50.0), rng.uniform(-50.0, 50.0), rng.uniform(-depth, depth));
    AffineShapeFit::Data data;
    for (int f = 0; f < frames; ++f) {
        const Pose pose{30 * std::sin(f * 0.7), 10 * std::cos(f * 0.45), 3 * std::sin(f * 0.3)};
        const auto p = liveness_test::project(shape, pose, 1.5, {320, 240}, noise, rng);
        std::vector<cv::Point2d> frame;
        for (const auto& q : p) frame.emplace_back(q.x, q.y);
        data.push_back(frame);
    }
    return data;
}

TEST(AffineShapeFit, ExactRigidTracksNeedTheFreeDepth) {
    const auto data = rigidTracks(30, 60);
    AffineShapeFit fit;
    const float free_depth = fit.fitError(data, true, false);
    const float plane = fit.fitError(data, false, false);
    const float surface = fit.fitError(data, false, true);
    EXPECT_LT(free_depth, 1e-3f);
    EXPECT_GE(plane, 10 * free_depth);
    EXPECT_GE(plane, 0.1f);
    EXPECT_GE(surface, 0.1f);
    // With free depth the surface flag changes nothing.
    EXPECT_EQ(fit.fitError(data, true, true), free_depth);
}

TEST(AffineShapeFit, FlatTracksAreExplainedByThePlane) {
    const auto data = rigidTracks(30, 60, 0);
    AffineShapeFit fit;
    EXPECT_LT(fit.fitError(data, false, false), 1e-3f);
    EXPECT_LT(fit.fitError(data, false, true), 1e-3f);
}

TEST(AffineShapeFit, StopsAtTheThirdStepThatDoesNotImprove) {
    // Identical frames: the start is exact, so no step after the first improves.
    const AffineShapeFit::Data same(5, {{0, 0}, {10, 0}, {0, 10}, {7, 7}});
    AffineShapeFit fit;
    EXPECT_EQ(fit.fitError(same, true, false), 0.f);
    EXPECT_EQ(fit.stepsTaken(), 4);
    // A fit that keeps improving runs all 100 steps.
    const auto data = rigidTracks(30, 60, 30, 0.5);
    fit.fitError(data, true, false);
    EXPECT_GT(fit.stepsTaken(), 4);
    EXPECT_LE(fit.stepsTaken(), 100);
}

TEST(AffineShapeFit, RefusesTooFewFramesOrPointsAndUnequalFrames) {
    AffineShapeFit fit;
    const std::vector<cv::Point2d> three{{0, 0}, {1, 0}, {0, 1}};
    EXPECT_NO_THROW(fit.init({three, three}));
    const struct {
        AffineShapeFit::Data data;
        const char* message;
    } cases[] = {
        {{three}, "Assertion 'data.size() > 1' failed, error code: 0x00000000."},
        {{{{0, 0}, {1, 0}}, {{0, 0}, {1, 0}}}, "Assertion 'data[0].size() > 2' failed, error code: 0x00000000."},
        {{three, three, {{0, 0}, {1, 0}, {0, 1}, {1, 1}}},
         "Assertion 'data[i].size() == data[0].size()' failed, error code: 0x00000000."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(errorOf([&] { fit.init(c.data); }), (EngineError{0, c.message})) << c.message;
}

TEST(AffineShapeFit, SolvesSingularSystemsByLeastSquares) {
    // Two unknowns, the second column zero: Cholesky fails, the SVD gives the first unknown.
    const std::vector<float> rows{-2, 1, 0, -4, 2, 0};
    float delta[2] = {-1, -1};
    AffineShapeFit::solveNormalEquations(rows, 2, delta);
    EXPECT_NEAR(delta[0], 2, 1e-5);
    EXPECT_EQ(delta[1], 0);
}

TEST(AffineShapeFit, NormalEquationSumsDoNotDriftOverManyRows) {
    // 200,000 consistent rows whose residuals share one sign: the sums must not lose the
    // corrections (20, 3, -1) to float rounding as they grow.
    cv::RNG rng(3);
    std::vector<float> rows;
    for (int i = 0; i < 200000; ++i) {
        const float x = rng.uniform(-1.f, 1.f), y = rng.uniform(-1.f, 1.f);
        rows.insert(rows.end(), {-(20 + 3 * x - y), 1, x, y});
    }
    float delta[3];
    AffineShapeFit::solveNormalEquations(rows, 3, delta);
    EXPECT_NEAR(delta[0], 20, 2e-5);
    EXPECT_NEAR(delta[1], 3, 2e-5);
    EXPECT_NEAR(delta[2], -1, 2e-5);
}

}  // namespace
