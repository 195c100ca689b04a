// The FDA-tracker capturer through the factory, on the portrait with a fake detection on its
// hand-marked face and the build tree's mesh fitter.
#include <gtest/gtest.h>

#include <map>

#include <opencv2/imgcodecs.hpp>

#include "capturer/capturer_tree.h"
#include "capturer/fda_tracker_config.h"
#include "raw_sample/raw_sample.h"
#include "support/engine_error.h"
#include "support/portrait_eyes.h"

using namespace capturer_test;
using vultex_test::errorOf;

namespace {

// The portrait is 681 x 445: the face's box centred between and below the eyes.
std::string trackerConf(int period) {
    const float cx = (PORTRAIT_LEFT_EYE_X + PORTRAIT_RIGHT_EYE_X) / 2 / 681.f;
    const float cy = ((PORTRAIT_LEFT_EYE_Y + PORTRAIT_RIGHT_EYE_Y) / 2 + 50) / 445.f;
    return "capturer_impl_name: fda_tracker_capturer\nfitter_type: mesh\n"
           "mesh_file: share/vultex/models/fitter_mesh.bin\n"
           "fda_max_weak_count_wait: 30\nfda_max_bad_count_wait: 5\nfda_good_threshold: 0.5\n"
           "fda_continue_tracking_threshold: 0.3\nfda_bad_visibility_threshold: 0.0\n"
           "fake_detections_cnt: 1\nfake_detections_period: " + std::to_string(period) + "\n"
           "fake_rect_center_x0: " + std::to_string(cx) + "\nfake_rect_center_y0: " + std::to_string(cy) +
           "\nfake_rect_angle0: 0\nfake_rect_size0: " + std::to_string(250.f / 681) + "\n";
}

}  // namespace

TEST(FdaTrackerCapturer, SamplesKeepTheirTrackIdUntilTheHistoryIsReset) {
    CapturerTree tree;
    const auto capturer = tree.create("tracker.yml", trackerConf(1000));
    EXPECT_EQ(capturer->getType(), 0);
    const std::vector<std::uint8_t> portrait = photoFile("portrait.jpg");
    // Period 1000: the fake face comes on the 999th image after the first, so none yet.
    EXPECT_TRUE(captureEncoded(*capturer, portrait).empty());

    const auto withFace = tree.create("tracker1.yml", trackerConf(1));
    std::vector<int> ids;
    for (int i = 0; i < 3; ++i) {
        const Samples samples = captureEncoded(*withFace, portrait);
        ASSERT_GE(samples.size(), 1u);
        ids.push_back(samples[0]->id());
        EXPECT_EQ(samples[0]->getScore(), 1.f);
        EXPECT_GT(samples[0]->getFaceVisibilityScore(), 0.5f);
        const cv::Point2f centre = samples[0]->rrect().center;
        EXPECT_NEAR(centre.x, (PORTRAIT_LEFT_EYE_X + PORTRAIT_RIGHT_EYE_X) / 2, 40);
    }
    EXPECT_EQ(ids[1], ids[0]);
    EXPECT_EQ(ids[2], ids[0]);
    withFace->resetHistory();
    const Samples after = captureEncoded(*withFace, portrait);
    ASSERT_GE(after.size(), 1u);
    EXPECT_GT(after[0]->id(), ids[0]);

    EXPECT_EQ(errorOf([&] { withFace->setParameter("min_size", 10); }),
              (vultex_test::EngineError{0xaf80fa53,
                                        "Error 'runtime parameters changing is not supported for tracker', error "
                                        "code: 0xaf80fa53."}));
}

TEST(FdaTrackerCapturer, SamplesOnlyForGoodFacesUpdatedOnThisImage) {
    CapturerTree tree;
    // A fake face on a blank image is tracked, but its fit is not good: no sample.
    const auto blankTracker = tree.create("blank.yml", trackerConf(1));
    std::vector<std::uint8_t> blank;
    cv::imencode(".png", cv::Mat(445, 681, CV_8UC3, cv::Scalar::all(128)), blank);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(captureEncoded(*blankTracker, blank).empty()) << i;

    // A detection of the first image merged on the second gives the face's records on both
    // images: one sample, of the second.
    std::string config = "capturer_impl_name: fda_tracker_capturer\n" + kUldMeshTracker;
    config.replace(config.find("max_detection_period: 5"), 23, "max_detection_period: 1");
    config.replace(config.find("fda_good_threshold: 0.9"), 23, "fda_good_threshold: 0.5");
    const auto detecting = tree.create("detecting.yml", config);
    const std::vector<std::uint8_t> portrait = photoFile("portrait.jpg");
    EXPECT_TRUE(captureEncoded(*detecting, portrait).empty());
    const Samples samples = captureEncoded(*detecting, portrait);
    ASSERT_FALSE(samples.empty());
    std::map<std::int32_t, int> perId;
    for (const auto& sample : samples) ++perId[sample->id()];
    for (const auto& [id, count] : perId) EXPECT_EQ(count, 1) << "id " << id;
}
