/*
 * Builds face trackers through createFDATracker from YAML held in memory and checks either the
 * settings of the result or the error of a refused configuration. configText makes the body, the
 * fixture's create parses it, lays numeric overrides over it and calls the factory, and errorOf
 * turns a refusal into a value that can be compared. The factory is given the root of the
 * fixture's model tree, so relative paths in the bodies belong to that tree. A test that
 * configures an LBF detector must call writeLbfDetector before create. No frame is processed: the
 * tests read the tracker's fields straight after creation.
 */
#include "capturer/fda_tracker_factory.h"

#include <gtest/gtest.h>

#include <map>

#include <opencv2/core.hpp>

#include "capturer/capturer_tree.h"
#include "config/config_with_overrides.h"
#include "detector/lbf/lbf_scene.h"
#include "support/engine_error.h"
#include "tracker/fda/fda_tracker.h"

using qel::fdatracker::FDATracker;
using vultex_test::EngineError;
using vultex_test::errorOf;

namespace {

// Fake detections and the mesh fitter: every check passes. `changes` replace keys (a value
// of "-" removes the key) or add them.
std::string configText(std::map<std::string, std::string> changes = {}) {
    // Later rows lean on these values: a weak wait of 4 is refused because the bad wait here is 5,
    // and a continue threshold of 0.9 because the good threshold here is 0.9. Changing a number
    // can turn an expected refusal into a valid configuration.
    const std::vector<std::pair<std::string, std::string>> base{
        {"fitter_type", "mesh"}, {"mesh_file", "share/vultex/models/fitter_mesh.bin"},
        {"fda_max_weak_count_wait", "30"}, {"fda_max_bad_count_wait", "5"}, {"fda_good_threshold", "0.9"},
        {"fda_continue_tracking_threshold", "0.4"}, {"fda_bad_visibility_threshold", "0.0"},
        {"fake_detections_cnt", "2"}, {"detector_sub_type", "uld"},
        {"fake_rect_center_x0", "0.25"}, {"fake_rect_center_y0", "0.5"}, {"fake_rect_angle0", "10"},
        {"fake_rect_size0", "0.2"}, {"fake_rect_center_x1", "0.75"}, {"fake_rect_center_y1", "0.4"},
        {"fake_rect_angle1", "0"}, {"fake_rect_size1", "0.3"}, {"fake_detections_period", "4"},
        {"max_detection_period", "2"}, {"min_detection_period", "0.5"}, {"move_detection_threshold", "6"}};
    std::string text;
    for (const auto& [key, value] : base) {
        const auto changed = changes.find(key);
        // Taken as a copy, because the erase below destroys the map entry it may come from.
        const std::string v = changed == changes.end() ? value : changed->second;
        if (changed != changes.end()) changes.erase(changed);
        if (v != "-") text += key + ": " + v + "\n";
    }
    // Entries that matched a base key were erased above, so only new keys remain and no key is
    // written twice. The "-" marker has no effect here: for a key outside the base it would be
    // written as a plain value.
    for (const auto& [key, value] : changes) text += key + ": " + value + "\n";
    return text;
}
// Tests append further lines to this text, which works for keys the base lacks. To change a base
// key, go through configText or an override, or the key would stand in the YAML twice.
const std::string kValid = configText();
// The detector path must stay the one writeLbfDetector writes to. The max_size of 400 and min_size
// of 40 also set the limits that the refusal rows probe.
const std::string kLbf = "lbf_detector_file: conf/vultex/lbf.bin\nmin_size: 40\nmax_size: 400\nmin_neighbors: 2\n";

class FdaTrackerFactory : public ::testing::Test {
protected:
    // `keys` and `values` are parallel lists and the count comes from `keys`, so `values` needs at
    // least as many entries. The storage and the config end with this call while the tracker lives
    // on, so the tracker must not need them later.
    cv::Ptr<FDATracker> create(const std::string& body, bool capturer = true, std::vector<const char*> keys = {},
                               std::vector<double> values = {}) {
        // With MEMORY, OpenCV parses the string itself as the content instead of opening it as a
        // file name.
        cv::FileStorage storage(capturer_test::yaml(body), cv::FileStorage::READ | cv::FileStorage::MEMORY);
        const murn::vultex::ConfigWithOverrides config(&storage, static_cast<std::int32_t>(keys.size()), keys.data(),
                                                       values.data());
        return qel::fdatracker::createFDATracker(config, tree_.path().string() + "/", capturer);
    }
    // An LBF detector file at conf/vultex/lbf.bin.
    void writeLbfDetector() {
        // Creates missing parents too and accepts a directory that already exists, so it does not
        // matter whether the tree made conf/vultex before.
        std::filesystem::create_directories(tree_.path() / "conf/vultex");
        vultex_test::writeFile((tree_.path() / "conf/vultex/lbf.bin").string(), lbf_scene::DetectorFile().bytes());
    }
    capturer_test::CapturerTree tree_;
};

// Gives the full text of a refused check. For "min_size > 0", "wrong min_size" and 0x21c94b53 it
// is: Assertion 'min_size > 0' failed (error creating FDATracker: wrong min_size ), error code:
// 0x21c94b53. The space before the closing bracket belongs to the message, and the comparison
// needs it.
std::string fdaCreationFailure(const std::string& expression, const std::string& explanation, std::uint32_t code) {
    return "Assertion '" + expression + "' failed (error creating FDATracker: " + explanation + " ), error code: " +
           qel::utils::rassert::formatCode(code) + ".";
}

TEST_F(FdaTrackerFactory, RefusesBadConfigurationsInOrder) {
    // A readable iris configuration without an iris_file key, so that its row gets past opening
    // the file and fails on the missing key.
    tree_.write("iris_empty.yml", "num_threads: 1\n");
    writeLbfDetector();
    // The fake count must be 0 here: with fake detections the tracker gets no detector, and the
    // LBF rows are there to reach the detector's own checks.
    const std::string lbf = configText({{"fake_detections_cnt", "0"}, {"detector_sub_type", "lbf"}}) + kLbf;
    struct Refusal {
        std::string body;
        std::vector<const char*> keys;
        std::vector<double> values;
        EngineError error;
    };
    // Most rows start from an accepted body and spoil one value, often right at the limit:
    // max_size 40 equals min_size, and 1025 fake detections is one too many. For the scale
    // factors, 1.0000001 becomes the next float above 1, about 1.00000012, whereas 1.00000001
    // rounds to 1 itself. A factor of 2e8 takes the 22-pixel window to 4.4e9, beyond the int limit
    // of 2147483647.
    const std::vector<Refusal> refusals{
        {configText({{"fitter_type", "\"\""}}), {}, {}, {0x1409a9f4, "Assertion 'false' failed (error creating FDATracker: wrong fitter_type \"\" ), error code: 0x1409a9f4."}},
        // The fitter block's own refusal (no CUDA in this build) comes through.
        {configText({{"fitter_type", "pb_ff"}, {"use_cuda", "1"}}), {}, {}, {0x6b1d0a07, ""}},
        {configText({{"fitter_type", "fda"}}), {}, {}, {0xdeeb387a, fdaCreationFailure("!config.isEmpty(\"fda_file\")", "fda_file not set. Check config", 0xdeeb387a)}},
        {configText({{"mesh_file", "-"}}), {}, {}, {0x0a0ce386, fdaCreationFailure("!config.isEmpty(\"mesh_file\")", "mesh_file not set. Check config", 0x0a0ce386)}},
        {kValid + "iris_enabled: 1\niris_config_filepath: conf/vultex/iris_empty.yml\n", {}, {},
         {0x9525532c, "Assertion '!iris_file.empty()' failed, error code: 0x9525532c."}},
        {kValid, {"fda_max_bad_count_wait"}, {-1}, {0x8ae37ffa, fdaCreationFailure("fda_max_bad_count_wait >= 0", "wrong fda_max_bad_count_wait", 0x8ae37ffa)}},
        {kValid, {"fda_max_weak_count_wait"}, {4}, {0xa6ba4141, fdaCreationFailure("fda_max_weak_count_wait >= fda_max_bad_count_wait", "wrong fda_max_weak_count_wait", 0xa6ba4141)}},
        {kValid, {"fda_good_threshold"}, {1}, {0xc6e869ad, fdaCreationFailure("fda_good_threshold > 0 && fda_good_threshold < 1", "wrong fda_good_threshold", 0xc6e869ad)}},
        {kValid, {"fda_continue_tracking_threshold"}, {0.9}, {0xd7e449a8, fdaCreationFailure("fda_continue_tracking_threshold > 0 && fda_continue_tracking_threshold < fda_good_threshold", "wrong fda_continue_tracking_threshold", 0xd7e449a8)}},
        {kValid, {"fda_bad_visibility_threshold"}, {0.4}, {0x7ad5bac8, fdaCreationFailure("fda_bad_visibility_threshold >= 0 && fda_bad_visibility_threshold < fda_continue_tracking_threshold", "wrong bad_visibility_threshold", 0x7ad5bac8)}},
        {kValid, {"fda_new_track_detection_threshold"}, {1.5}, {0x5d21e6b4, fdaCreationFailure("fda_new_track_detection_threshold >= 0 && fda_new_track_detection_threshold <= 1", "wrong fda_new_track_detection_threshold", 0x5d21e6b4)}},
        {kValid, {"fda_new_track_good_threshold"}, {1.5}, {0x3b7c90e5, fdaCreationFailure("fda_new_track_good_threshold >= 0 && fda_new_track_good_threshold <= 1", "wrong fda_new_track_good_threshold", 0x3b7c90e5)}},
        {kValid, {"fda_new_track_good_threshold"}, {-0.1}, {0x3b7c90e5, fdaCreationFailure("fda_new_track_good_threshold >= 0 && fda_new_track_good_threshold <= 1", "wrong fda_new_track_good_threshold", 0x3b7c90e5)}},
        {configText({{"detector_sub_type", "pb_fd"}, {"fake_detections_cnt", "0"}, {"modification", "none"}}), {}, {},
         {0x836504b2, ""}},
        {configText({{"detector_sub_type", "-"}, {"fake_detections_cnt", "0"}}), {}, {}, {0xcebd3514, fdaCreationFailure("!config.isEmpty(\"lbf_detector_file\")", "lbf_detector_file not set", 0xcebd3514)}},
        {lbf, {"max_processed_width"}, {-1}, {0xa79b97f4, fdaCreationFailure("max_processed_size.width >= 0", "wrong max_processed_width", 0xa79b97f4)}},
        {lbf, {"max_processed_height"}, {-1}, {0xa5dc72ad, fdaCreationFailure("max_processed_size.height >= 0", "wrong max_processed_height", 0xa5dc72ad)}},
        {lbf, {"min_neighbors"}, {0}, {0x5de4bbbb, fdaCreationFailure("min_neighbors > 0", "wrong min_neighbors", 0x5de4bbbb)}},
        {lbf, {"min_size"}, {0}, {0x21c94b53, fdaCreationFailure("min_size > 0", "wrong min_size", 0x21c94b53)}},
        {lbf, {"max_size"}, {40}, {0xa743a535, fdaCreationFailure("max_size > min_size", "wrong max_size", 0xa743a535)}},
        {kValid, {"min_detection_period"}, {-0.1}, {0x57f3827c, fdaCreationFailure("min_detection_period >= 0", "wrong min_detection_period", 0x57f3827c)}},
        {kValid, {"fakedetector_singleface_rerun_fitter_count"}, {-1}, {0x8ea3477c, "Assertion 'fakedetector_singleface_rerun_fitter_count == 0' failed, error code: 0x8ea3477c."}},
        // Counts that cost a fit each on every frame are bounded.
        {kValid, {"fake_detections_cnt"}, {1025}, {0x66eddc81, fdaCreationFailure("fake_detections_cnt <= 1024", "wrong fake_detections_cnt", 0x66eddc81)}},
        {kValid, {"fake_detections_cnt"}, {1e7}, {0x66eddc81, ""}},
        {kValid, {"fakedetector_singleface_rerun_fitter_count"}, {1001}, {0x6eac7093, fdaCreationFailure("fakedetector_singleface_rerun_fitter_count <= 1000", "wrong fakedetector_singleface_rerun_fitter_count", 0x6eac7093)}},
        {kValid, {"fakedetector_singleface_rerun_fitter_count"}, {2147483647}, {0x6eac7093, ""}},
        // A scale factor that would never end a scan: 1 as a float, not finite, or a second window beyond an int.
        {lbf, {"scale_factor"}, {1.0000001}, {0x46a84d90, fdaCreationFailure("detector::cascade::isUsableScaleFactor(scale_factor, lbf_original_size, max_size)", "wrong scale_factor", 0x46a84d90)}},
        {lbf, {"scale_factor"}, {1.00000001}, {0x46a84d90, ""}},
        {lbf, {"scale_factor"}, {INFINITY}, {0x46a84d90, ""}},
        {lbf, {"scale_factor"}, {1e300}, {0x46a84d90, ""}},
        {lbf, {"scale_factor"}, {2e8}, {0x46a84d90, ""}},
    };
    // Rows without overrides have an empty key list, so the message tests for that before reading
    // the first key.
    for (const Refusal& r : refusals)
        EXPECT_EQ(errorOf([&] { create(r.body, true, r.keys, r.values); }), r.error) << r.body << (r.keys.empty() ? "" : r.keys[0]);
}

// Also covers fallbacks: the two appended values, base_angle 4 and fda_disable_tracking_phase1 2,
// do not raise an error but read back as 0 and false.
TEST_F(FdaTrackerFactory, FakeDetectionsAndSettings) {
    const cv::Ptr<FDATracker> tracker = create(kValid + "base_angle: 4\nfda_disable_tracking_phase1: 2\n");
    // The body still names the uld detector, yet with a fake count of 2 no detector is made.
    EXPECT_FALSE(tracker->detector);
    ASSERT_EQ(tracker->fake_detections.size(), 2u);
    const cv::RotatedRect& second = tracker->fake_detections[1].rotated_rect;
    EXPECT_FLOAT_EQ(second.center.x, 0.75f);
    EXPECT_FLOAT_EQ(second.center.y, 0.4f);
    // The configuration holds one size per fake face, used for both width and height. It stays a
    // fraction, as the centre does, and is not yet in pixels.
    EXPECT_EQ(second.size, cv::Size2f(0.3f, 0.3f));
    EXPECT_FLOAT_EQ(tracker->fake_detections[0].rotated_rect.angle, 10.f);
    EXPECT_EQ(tracker->fake_detections_period, 4);
    EXPECT_FALSE(tracker->singleface_rerun_mode);
    // -1 stands for a rerun count that was not configured, which leaves single-face mode off.
    EXPECT_EQ(tracker->fakedetector_singleface_rerun_fitter_count, -1);
    const auto& d = tracker->detection_settings;
    EXPECT_EQ(d.detection_params.base_angle, 0);
    // The body has no min_size, so this is the default of 48 for both sides.
    EXPECT_EQ(d.detection_params.min_size, cv::Size(48, 48));
    EXPECT_EQ(d.max_processed_size, cv::Size(0, 0));
    EXPECT_EQ(d.max_detection_period, 2);
    EXPECT_FLOAT_EQ(d.min_detection_period, 0.5f);
    EXPECT_EQ(d.move_detection_threshold, 6);
    // 1024 is the largest count accepted. The body describes only faces 0 and 1, so the other 1022
    // entries are made without keys of their own.
    EXPECT_EQ(create(kValid, true, {"fake_detections_cnt"}, {1024})->fake_detections.size(), 1024u);
    const auto& t = tracker->tracking_settings;
    EXPECT_FLOAT_EQ(t.fda_good_threshold, 0.9f);
    EXPECT_EQ(t.fda_max_weak_count_wait, 30);
    EXPECT_FALSE(t.fda_disable_tracking_phase1);
    // Both new-track thresholds are 0 when their keys are absent; the `bars` tracker below shows
    // that configured values come through.
    EXPECT_FLOAT_EQ(t.fda_new_track_good_threshold, 0.f);
    EXPECT_FLOAT_EQ(t.fda_new_track_detection_threshold, 0.f);
    const auto bars = create(kValid + "fda_new_track_good_threshold: 0.7\nfda_new_track_detection_threshold: 0.8\n");
    EXPECT_FLOAT_EQ(bars->tracking_settings.fda_new_track_good_threshold, 0.7f);
    EXPECT_FLOAT_EQ(bars->tracking_settings.fda_new_track_detection_threshold, 0.8f);
    EXPECT_EQ(tracker->face_state_tracker.fitter->getFitterId(), qel::fitter::FITTER_ID_MESH);
    EXPECT_TRUE(tracker->face_state_tracker.optical_flow_tracker);
    // 3 is kept, while the 4 given above became 0.
    EXPECT_EQ(create(kValid + "base_angle: 3\n")->detection_settings.detection_params.base_angle, 3);
    // Optical flow is the default, and the legacy switch leaves its pointer empty.
    EXPECT_FALSE(create(kValid + "use_legacy_tracker: 1\n")->face_state_tracker.optical_flow_tracker);
}

// A rerun count changes several settings at once and overrides what the body says about waits and
// period.
TEST_F(FdaTrackerFactory, SingleFaceModeOnlyForTheCapturer) {
    const cv::Ptr<FDATracker> tracker = create(kValid + "fakedetector_singleface_rerun_fitter_count: 3\n");
    EXPECT_TRUE(tracker->singleface_rerun_mode);
    EXPECT_EQ(tracker->fakedetector_singleface_rerun_fitter_count, 3);
    // Both waits become the rerun count plus 100, here 3 + 100, in place of the configured 30 and
    // 5.
    EXPECT_EQ(tracker->tracking_settings.fda_max_weak_count_wait, 103);
    EXPECT_EQ(tracker->tracking_settings.fda_max_bad_count_wait, 103);
    EXPECT_TRUE(tracker->tracking_settings.fda_disable_tracking_phase1);
    // The configured period of 4 gives way to 1.
    EXPECT_EQ(tracker->fake_detections_period, 1);
    // At the bound of 1000 reruns.
    EXPECT_EQ(create(kValid, true, {"fakedetector_singleface_rerun_fitter_count"}, {1000})
                  ->tracking_settings.fda_max_weak_count_wait,
              1100);
    // The same body is refused when the tracker is not made for the capturer, with the code that a
    // count of -1 also gets.
    EXPECT_EQ(errorOf([&] { create(kValid + "fakedetector_singleface_rerun_fitter_count: 3\n", false); }).code,
              0x8ea3477cu);
    // Without the rerun key the same kind of tracker is created normally, so the refusal above is
    // due to the key alone.
    EXPECT_FALSE(create(kValid, false)->singleface_rerun_mode);
}

// Creates two trackers on one detector file with different options, to separate what is shared
// from what each tracker keeps for itself.
TEST_F(FdaTrackerFactory, LbfDetectorOptionsAndSharedEngine) {
    writeLbfDetector();
    // The appended scale_factor of exactly 1 is not refused but replaced by 1.2, as checked below,
    // unlike the values just above 1 in the refusal table.
    const std::string body = configText({{"fake_detections_cnt", "0"}, {"detector_sub_type", "lbf"}}) + kLbf +
                             "max_processed_width: 640\nscale_factor: 1\n";
    const cv::Ptr<FDATracker> a = create(body);
    const cv::Ptr<FDATracker> b = create(body + "lbf_threshold: 0.8\nlbf_original_size: 24\n");
    ASSERT_TRUE(a->detector);
    // Threshold and window differ between the two, yet the engine is the same object. Such options
    // must therefore stay in each tracker's detection settings: written into the engine, they
    // would reach the other tracker.
    EXPECT_EQ(a->detector.get(), b->detector.get());
    EXPECT_TRUE(a->detector_loader);
    const auto& p = a->detection_settings.detection_params;
    EXPECT_EQ(p.min_size, cv::Size(40, 40));
    EXPECT_EQ(p.max_size, cv::Size(400, 400));
    EXPECT_EQ(p.min_neighbors, 2);
    // The default threshold, since only the second body sets lbf_threshold; the 22-pixel window
    // below is a default in the same way.
    EXPECT_FLOAT_EQ(p.threshold, 0.7f);
    EXPECT_FLOAT_EQ(p.scale_factor, 1.2f);
    EXPECT_EQ(p.window_size, cv::Size(22, 22));
    // Only the width is configured, and the missing height stays 0.
    EXPECT_EQ(a->detection_settings.max_processed_size, cv::Size(640, 0));
    EXPECT_FLOAT_EQ(b->detection_settings.detection_params.threshold, 0.8f);
    EXPECT_EQ(b->detection_settings.detection_params.window_size, cv::Size(24, 24));
}

TEST_F(FdaTrackerFactory, NetworkDetectorsAreBuiltAsForTheFldCapturer) {
    // The base already selects uld, so setting the fake count to 0 and adding the network's keys
    // is enough. The fake_rect keys remain in the text but have no effect at that count.
    const cv::Ptr<FDATracker> tracker = create(configText(
        {{"fake_detections_cnt", "0"}, {"uld_part1_filepath", "share/vultex/models/uld_part1.bin"},
         {"uld_part2_filepath", "share/vultex/models/uld_part2.bin"}, {"uld_part3_filepath", "share/vultex/models/uld_part3.bin"},
         {"uld1_id", "uld-part1"}, {"uld2_id", "uld-part2"}, {"uld3_id", "uld-part3"}, {"min_size", "0.05"},
         {"score_threshold", "0.7"}, {"coarse_score_threshold", "0.7"}, {"mask_score_threshold", "0.7"},
         {"nms_iou_threshold", "0.3"}}));
    EXPECT_TRUE(tracker->detector);
    // Unlike the LBF case, a network detector comes without a loader, so code that uses the
    // tracker must not expect both pointers to be set.
    EXPECT_FALSE(tracker->detector_loader);
    EXPECT_TRUE(tracker->fake_detections.empty());
}

}  // namespace
