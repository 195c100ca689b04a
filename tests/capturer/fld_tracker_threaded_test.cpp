// The FLD capturer with the legacy tracker ("qel_tracker"): the construction's checks in the
// order of its reading, and a built tracker capturer (a suite of its own, so that each runs
// well within a test's time limit under the thread sanitizer on two cores).
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "capturer/capturer_tree.h"
#include "capturer/fld_configs.h"
#include "support/engine_error.h"
#include "tracker/legacy/legacy_testing.h"

namespace {

using namespace capturer_test;
using vultex_test::EngineError;
using vultex_test::errorOf;

const std::string kUldKeys =
    "uld_part1_filepath: share/vultex/models/uld_part1.bin\nuld_part2_filepath: share/vultex/models/uld_part2.bin\n"
    "uld_part3_filepath: share/vultex/models/uld_part3.bin\nuld1_id: uld-part1\nuld2_id: uld-part2\nuld3_id: uld-part3\n"
    "score_threshold: 0.7\ncoarse_score_threshold: 0.7\nmask_score_threshold: 0.7\nnms_iou_threshold: 0.3\n"
    "num_threads: 1\n";
const std::string kTracker = kFrontal + "detector_type: qel_tracker\n" + kCascadeParams;
const std::string kTrackerUldMesh = kTracker + "detector_sub_type: uld\n" + kUldKeys +
                                    "fitter_type: mesh\nmesh_file: share/vultex/models/fitter_mesh.bin\n";

std::string assertionFailure(const std::string& expression, const std::string& explanation, const std::string& code) {
    return "Assertion '" + expression + "' failed (" + explanation + " ), error code: " + code + ".";
}

TEST(FLDTrackerCapturerThreaded, ConstructionChecksInReadingOrder) {
    struct Case {
        const char* name;
        std::string body;
        EngineError error;
    };
    const std::string leftProfile = kFld + "capturer_type: left_profile\ndetector_type: qel_tracker\n";
    const Case cases[] = {
        {"sizes first", kFrontal + "detector_type: qel_tracker\nmin_size: 40\nmax_size: 1000\n", {0x102c0055, ""}},
        {"profile sizes before type", leftProfile + "min_neighbors: 3\n", {0x602d46c1, ""}},
        {"profile", leftProfile + kCascadeParams,
         {0xbaa5a090, assertionFailure("_type == CAPTURER_TYPE_FRONTAL",
                                "error creating Capturer: qel_tracker can be only frontal type", "0xbaa5a090")}},
        {"min_detection_period", kTracker + "min_detection_period: -0.5\n",
         {0xf707c900, valueError("min_detection_period >= 0", "min_detection_period", "at least 0", "0xf707c900")}},
        {"max_occlusion_time_wait", kTracker + "min_detection_period: 0\nmax_occlusion_time_wait: -0.5\n",
         {0x6c3c4d07,
          valueError("max_occlusion_time_wait >= 0", "max_occlusion_time_wait", "at least 0", "0x6c3c4d07")}},
        {"no detector_sub_type", kTracker,
         {0x9fbc0694, "Error 'error creating Capturer: wrong detector_sub_type \"\"', error code: 0x9fbc0694."}},
        {"refa", kTracker + "detector_sub_type: refa\n", {0x9fbc0694, ""}},
        {"pb_fd", kTracker + "detector_sub_type: pb_fd\n", {0x9fbc0694, ""}},
        {"lbf without file", kTracker + "detector_sub_type: lbf\n", {0x1d22dfd6, ""}},
        {"no fitter_type", kTracker + "detector_sub_type: uld\n" + kUldKeys, {0x1d22dfd6, ""}},
        {"doublelbf", kTracker + "detector_sub_type: uld\n" + kUldKeys + "fitter_type: doublelbf\n",
         {0xcf6eb68d, "Error 'error creating Capturer: wrong fitter_type \"doublelbf\"', error code: 0xcf6eb68d."}},
        {"width", kTrackerUldMesh + "max_processed_width: -1\n",
         {0x5bcaaef5, valueError("max_processed_size.width >= 0", "max_processed_width", "at least 0", "0x5bcaaef5")}},
        {"height", kTrackerUldMesh + "max_processed_height: -1\n",
         {0xb3b963ae,
          valueError("max_processed_size.height >= 0", "max_processed_height", "at least 0", "0xb3b963ae")}},
    };
    CapturerTree tree;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorOf([&] { tree.create("t.yml", c.body); }), c.error);
    }
    // Zero periods are accepted.
    const auto capturer =
        tree.create("t.yml", kTrackerUldMesh + "min_detection_period: 0\nmax_occlusion_time_wait: 0\n");
    EXPECT_EQ(capturer->getType(), 0);
}

// The tracker's clock counts 40 ms a frame while the test runs.
class FrameClock {
public:
    FrameClock() { libkoratracker::legacy_testing::useClock({[this] { return frames.load() * 40; }, 1000.0}); }
    ~FrameClock() { libkoratracker::legacy_testing::useClock({}); }
    void next() { ++frames; }

private:
    std::atomic<std::int64_t> frames{0};
};

// ULD finds the portrait on the tracker's thread; the capturer then reports it with one id
// while it moves a pixel per frame. The eighth frame after a launch waits for the running
// detection and the tracker's clock counts frames, so the result does not depend on how long
// a detection or a frame takes on the machine.
TEST(FLDTrackerCapturerTrackingThreaded, FollowsTheMovingPortraitWithOneId) {
    FrameClock clock;
    CapturerTree tree;
    const auto capturer = tree.create("t.yml", kTrackerUldMesh + "max_detection_period: 8\n");
    const cv::Mat portrait = cv::imread(image_test::sharedPath("data/photos/portrait.jpg"), cv::IMREAD_COLOR);
    std::set<std::int32_t> ids;
    int tracked = 0;
    for (int n = 0; n < 30 && tracked < 8; ++n, clock.next()) {
        cv::Mat frame;
        cv::warpAffine(portrait, frame, cv::Mat(cv::Matx23d(1, 0, n % 20, 0, 1, 0)), portrait.size(),
                       cv::INTER_LINEAR, cv::BORDER_REFLECT);
        Samples samples;
        capturer->capture(murn::vultex::RawImageArgs{frame.data, frame.cols, frame.rows, 2, false, 0, 0, -1, -1}, &samples,
                          collectSamples);
        if (samples.empty()) {
            EXPECT_EQ(tracked, 0);  // once found, the face stays
            continue;
        }
        ASSERT_EQ(samples.size(), 1u);
        ids.insert(samples[0]->id());
        EXPECT_EQ(samples[0]->keypoints().points.size(), 470u);
        EXPECT_NEAR(samples[0]->rrect().center.x, 340 + n % 20, 20);
        ++tracked;
    }
    EXPECT_EQ(tracked, 8);
    EXPECT_EQ(ids, std::set<std::int32_t>{0});
}

}  // namespace
