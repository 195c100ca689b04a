// The tracked-sample liveness estimator: the sample checks and what they leave, and the
// head-motion verdict on landmark tracks of the portrait's mesh turned as a head or as pictures.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "../capturer/capturer_tree.h"
#include "liveness/liveness_estimator.h"
#include "liveness_test_support.h"
#include "support/engine_error.h"
#include "support/portrait_eyes.h"

namespace {

using murn::vultex::LivenessEstimator;
using vultex_test::EngineError;
using vultex_test::errorOf;
using namespace liveness_test;

// The text is compared as a whole, including the two spaces after "match.".
const std::string kOtherTrack =
    "Assertion '_track_id == sample.getID()' failed (error in liveness estimation: faces identifiers do not match.  "
    "one LivenessEstimator can handle only one face. ), error code: 0x97eeaf63.";

// The frame is static, so all these samples share one picture. The shift moves both eyes alike and
// keeps them 350 - 290 = 60 pixels apart.
RawSample fdaSample(int id, cv::Point2f shift = {0, 0}) {
    static const auto frame = uniformFrame();
    return sampleOf(frame, fdaAroundEyes(cv::Point2f(290, 200) + shift, cv::Point2f(350, 200) + shift), id);
}

// A sample of the profile type without landmarks; the type check has to refuse it before anything
// needs them.
RawSample profileSample(int id) {
    bool low = false;
    return RawSample::create(uniformFrame(), {}, cv::RotatedRect({320, 240}, {150, 150}, 0), id,
                             RawSample::SAMPLE_TYPE_LEFT_PROFILE, low, {}, 60, 0, 0, 1, 1);
}

TEST(LivenessEstimator, SampleChecksAndWhatTheyLeave) {
    LivenessEstimator estimator;
    EXPECT_EQ(estimator.estimateLiveness(), LivenessEstimator::NOT_ENOUGH_DATA);
    // The track number 3 is valid here, so only the sample type can be the reason for the refusal.
    EXPECT_EQ(errorOf([&] { estimator.addSample(profileSample(3)); }),
              (EngineError{0x2ab8410b, "Assertion 'sample.getType() == RawSampleImpl::SAMPLE_TYPE_FRONTAL' failed "
                                       "(error in liveness estimation: only frontal faces can be used. ), error "
                                       "code: 0x2ab8410b."}));
    EXPECT_EQ(errorOf([&] { estimator.addSample(fdaSample(-1)); }),
              (EngineError{0xc6c05598, "Assertion 'sample.getID() >= 0' failed (error in liveness estimation: only "
                                       "tracked faces can be used. ), error code: 0xc6c05598."}));
    // Refused first samples fix nothing: the next tracked one becomes the first.
    estimator.addSample(fdaSample(5));
    // Track 5 is now fixed, and a sample of track 6 is refused although it is otherwise the same.
    EXPECT_EQ(errorOf([&] { estimator.addSample(fdaSample(6)); }), (EngineError{0x97eeaf63, kOtherTrack}));
    estimator.addSample(fdaSample(5, {1, 0}));
    // Two poses for the two accepted samples of track 5; the three refused ones left none.
    EXPECT_EQ(estimator.headMotion().poses().size(), 2u);
}

TEST(LivenessEstimator, LandmarksAtOnePointAreRefusedChangingNothing) {
    auto still = fdaAroundEyes({300, 200}, {360, 200});
    // Moves every 2D landmark to one point, which leaves them no spread to scale by.
    for (auto& p : still.points) p.x = 300, p.y = 200;
    LivenessEstimator estimator;
    bool low = false;
    const RawSample sample =
        RawSample::create(uniformFrame(), still, cv::RotatedRect({330, 220}, {120, 120}, 0), 4, 0, low, {}, 0, 0, 0, 1, 1);
    EXPECT_EQ(errorOf([&] { estimator.addSample(sample); }),
              (EngineError{0x5d0e1b3b, "Assertion 'spread > 0' failed (error in liveness estimation: all landmarks lie "
                                       "at one point. ), error code: 0x5d0e1b3b."}));
    EXPECT_TRUE(estimator.headMotion().poses().empty());
    // The track was not fixed by the refused sample.
    EXPECT_NO_THROW(estimator.addSample(fdaSample(9)));
    EXPECT_EQ(estimator.headMotion().poses().size(), 1u);
}

// The portrait's mesh points (x, y, z) from the manual mesh capturer.
const std::vector<cv::Point3d>& portraitMesh() {
    static const std::vector<cv::Point3d> points = [] {
        capturer_test::CapturerTree tree;
        tree.copyInstalledConf();
        const auto capturer = tree.open("capturer_manual_mesh.yml");
        // The environment variable takes precedence over the path compiled in.
        const char* shared = std::getenv("VULTEX_SHARED_DIR");
        const cv::Mat photo = cv::imread(std::string(shared ? shared : VULTEX_SHARED_DIR) + "/data/photos/portrait.jpg");
        const murn::vultex::RawImageArgs args{photo.data, photo.cols, photo.rows, 2, false, -1, -1, -1, -1};
        const std::unique_ptr<RawSample> sample(capturer->manualCapture(
            args, PORTRAIT_LEFT_EYE_X, PORTRAIT_LEFT_EYE_Y, PORTRAIT_RIGHT_EYE_X, PORTRAIT_RIGHT_EYE_Y));
        return centred(sample->keypoints().getPoints3d());
    }();
    return points;
}

// Extent along x. It needs at least one point: for an empty list the start values would give -2e9.
double width(const std::vector<cv::Point3d>& points) {
    double low = 1e9, high = -1e9;
    for (const auto& p : points) low = std::min(low, p.x), high = std::max(high, p.x);
    return high - low;
}

// The shapes all derive from one mesh and go through the same poses, so the verdicts differ by
// shape alone: the head has its own depth, the pictures are flat or bent from flat.
TEST(LivenessEstimator, HeadMotionTellsAHeadFromPictures) {
    const auto& head = portraitMesh();
    ASSERT_EQ(head.size(), 470u);
    // The cylinders are sized by the width of the head, so the bend does not depend on the units
    // of the mesh.
    const struct {
        const char* name;
        std::vector<cv::Point3d> shape;
        LivenessEstimator::Liveness verdict;
    } cases[] = {
        {"rigid head", head, LivenessEstimator::REAL},
        {"flat picture", flattened(head), LivenessEstimator::FAKE},
        {"picture on a cylinder", onCylinder(flattened(head), 2 * width(head)), LivenessEstimator::FAKE},
        // Bent so far that no plane explains it (plane / 3d above 2.5): the surface still does.
        {"picture on a tight cylinder", onCylinder(flattened(head), 0.5 * width(head)), LivenessEstimator::FAKE},
    };
    const auto frame = uniformFrame();
    for (const auto& c : cases) {
        LivenessEstimator estimator;
        // Seeded anew for each shape, so each gets the same sequence of random numbers.
        cv::RNG rng(5);
        for (int k = 0; k < 60; ++k) {
            // Yaw repeats after 40 samples and pitch after 27, so the head does not just swing
            // along one line. Yaw reaches 30 at k = 10 and -30 at k = 30.
            const Pose pose{30 * std::sin(2 * CV_PI * k / 40), 10 * std::sin(2 * CV_PI * k / 27), 0};
            auto points = project(c.shape, pose, 1.0, {320, 240}, 0.5, rng);
            const auto set = QelKeyPoints::fromMeshPoints(points, {});
            estimator.addSample(sampleOf(frame, set, 2, pose.yaw, pose.pitch));
            // At k = 28 the estimator holds 29 samples and must still ask for more. The verdict is
            // next read after all 60.
            if (k < 29) {
                EXPECT_EQ(estimator.estimateLiveness(), LivenessEstimator::NOT_ENOUGH_DATA) << c.name;
            }
        }
        // With no eye events counted, the verdict below has to come from the head motion.
        EXPECT_EQ(estimator.eyeMotion().eventsCount(), 0) << c.name;
        EXPECT_EQ(estimator.estimateLiveness(), c.verdict) << c.name;
        const auto v = estimator.headMotion().lastVerdict();
        // Printed for information only; no check depends on these ratios.
        std::printf("%s: error_3d %.4f, surface/3d %.2f, plane/3d %.2f\n", c.name, v.error_3d,
                    v.error_surface / v.error_3d, v.error_plane / v.error_3d);
        // Final: later samples are only checked, the verdict is not computed again.
        estimator.addSample(fdaSample(2));
        EXPECT_EQ(estimator.estimateLiveness(), c.verdict) << c.name;
        EXPECT_EQ(errorOf([&] { estimator.addSample(fdaSample(3)); }), (EngineError{0x97eeaf63, kOtherTrack}));
        // The track number matches here, so the refusal shows that the type is still checked after
        // the verdict is final.
        EXPECT_EQ(errorOf([&] { estimator.addSample(profileSample(2)); }).code, 0x2ab8410bu);
    }
}

}  // namespace
