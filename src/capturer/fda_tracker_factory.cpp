/*
 * Assembles an FDATracker from a configuration in one pass: the fitter first, since the tracker's
 * constructor takes it, then the optional iris fitter, the tracking thresholds, either fake
 * detections or a real detector, the detection settings and the single-face rerun mode. A value
 * that fails its check ends the build with an error that carries a code. Order matters at the end,
 * where the rerun mode overwrites tracking settings and the fake detection period set earlier.
 */
#include "capturer/fda_tracker_factory.h"

#include "capturer/block_bridges.h"
#include "capturer/fld_builders.h"
#include "config/config_with_overrides.h"
#include "detector/cascade/setter_values.h"
#include "detector/lbf/lbf_detector_loader.h"
#include "fitter/cnn_fitter.h"
#include "tracker/fda/fda_tracker.h"
#include "utils/rassert/error.h"

namespace qel::fdatracker {

namespace {

using murn::vultex::ConfigWithOverrides;
using utils::rassert::failAssertion;

// Each fake detection and each rerun costs a fit on every frame.
constexpr int kMaxFakeDetections = 1024;
constexpr int kMaxSingleFaceReruns = 1000;

// `expression` is only text for the message and is never evaluated, so it has to be kept in step
// with `ok` by hand.
void require(bool ok, const char* expression, const std::string& explanation, std::uint32_t code) {
    if (!ok) utils::rassert::failExplained(expression, "error creating FDATracker: " + explanation, "", code);
}

cv::Ptr<fitter::CNNFitterBase> buildFitter(const ConfigWithOverrides& config, const std::string& root) {
    // An empty `fitter_type` means "fda", which in turn makes `fda_file` required. The "pb_ff"
    // fitter gets the whole configuration, and neither file key is checked for it here.
    const std::string type = config.isEmpty("fitter_type") ? "fda" : config.getString("fitter_type");
    if (type == "fda" || type == "mesh") {
        const bool fda = type == "fda";
        const std::string key = fda ? "fda_file" : "mesh_file";
        if (config.isEmpty(key))
            utils::rassert::failExplained(fda ? "!config.isEmpty(\"fda_file\")" : "!config.isEmpty(\"mesh_file\")",
                                          "error creating FDATracker: " + key + " not set. Check config", "",
                                          fda ? 0xdeeb387a : 0x0a0ce386);
        const bool use_mobile_gpu = config.getInt("fitter_use_mobile_gpu") != 0;
        return cv::makePtr<fitter::CNNFitter>(fda ? fitter::FITTER_ID_FDA : fitter::FITTER_ID_MESH,
                                              root + config.getString(key), false, use_mobile_gpu);
    }
    if (type == "pb_ff") return cv::makePtr<murn::vultex::ProcessingBlockFaceFitter>(root, config);
    utils::rassert::failExplained("false", "error creating FDATracker: wrong fitter_type \"" + type + "\"", "", 0x1409a9f4);
}

// The network detectors, built as the FLD capturer builds them; null for the LBF detector.
cv::Ptr<detector::FaceDetector> buildDetector(const std::string& type, const ConfigWithOverrides& config,
                                              const std::string& root) {
    if (type == "rfd" || type == "blf" || type == "refa" || type == "uld")
        return murn::vultex::buildFaceDetector(type, config, root).dynamicCast<detector::FaceDetector>();
    if (type == "pb_fd") return cv::makePtr<murn::vultex::ProcessingBlockFaceDetector>(root, config);
    // Any other text, an empty one included, gives null, and createFDATracker then sets up the LBF
    // detector instead of reporting an unknown type.
    return nullptr;
}

// Fills in the detector and the settings that belong to the LBF case, writing straight into a
// tracker that already exists. The window size has to be settled before the scale factor, because
// the check of the factor uses it.
void readLbfDetector(const ConfigWithOverrides& config, const std::string& root, FDATracker& tracker) {
    require(!config.isEmpty("lbf_detector_file"), "!config.isEmpty(\"lbf_detector_file\")", "lbf_detector_file not set",
            0xcebd3514);
    auto share = std::make_shared<detector::LbfDetectorShare>(root + config.getString("lbf_detector_file"));
    // The share is stored beside the detector it gave, so it lives on after this function returns.
    tracker.detector = share->get();
    tracker.detector_loader = share;

    const int min_size = config.getInt("min_size"), max_size = config.getInt("max_size");
    const int min_neighbors = config.getInt("min_neighbors");
    const cv::Size max_processed_size(config.getInt("max_processed_width"), config.getInt("max_processed_height"));
    require(max_processed_size.width >= 0, "max_processed_size.width >= 0", "wrong max_processed_width", 0xa79b97f4);
    require(max_processed_size.height >= 0, "max_processed_size.height >= 0", "wrong max_processed_height", 0xa5dc72ad);
    require(min_neighbors > 0, "min_neighbors > 0", "wrong min_neighbors", 0x5de4bbbb);
    require(min_size > 0, "min_size > 0", "wrong min_size", 0x21c94b53);
    // Strictly greater, so one fixed face size, such as 100 for both keys, is refused.
    require(max_size > min_size, "max_size > min_size", "wrong max_size", 0xa743a535);
    detector::DetectionParams& params = tracker.detection_settings.detection_params;
    params.min_size = cv::Size(min_size, min_size);
    params.max_size = cv::Size(max_size, max_size);
    params.min_neighbors = min_neighbors;
    tracker.detection_settings.max_processed_size = max_processed_size;
    // The threshold used when `lbf_threshold` is zero or less. In the same way, an
    // `lbf_original_size` of zero or less and a `scale_factor` of 1 or less leave the tracker's
    // existing values in place, without an error.
    params.threshold = 0.7f;
    const double threshold = config.getDouble("lbf_threshold"), scale_factor = config.getDouble("scale_factor");
    const int original_size = config.getInt("lbf_original_size");
    if (threshold > 0) params.threshold = static_cast<float>(threshold);
    if (original_size > 0) params.window_size = cv::Size(original_size, original_size);
    if (scale_factor > 1) {
        // A factor that is 1 as a float, not finite, needs more than 1,000 scan levels up to
        // `max_size`, or whose second scan window overflows an int makes a scan that never ends.
        require(detector::cascade::isUsableScaleFactor(scale_factor, params.window_size.width, max_size),
                "detector::cascade::isUsableScaleFactor(scale_factor, lbf_original_size, max_size)",
                "wrong scale_factor", 0x46a84d90);
        params.scale_factor = static_cast<float>(scale_factor);
    }
}

}  // namespace

// `root` is joined to file names by plain concatenation with no separator added, so it has to end
// with one unless the names begin with it.
cv::Ptr<FDATracker> createFDATracker(const ConfigWithOverrides& config, const std::string& root,
                                     bool single_face_rerun_allowed) {
    cv::Ptr<fitter::CNNFitterBase> fitter = buildFitter(config, root);
    auto tracker = cv::makePtr<FDATracker>(fitter, config.getInt("use_legacy_tracker") != 0);
    if (config.getInt("iris_enabled") != 0) tracker->setIrisFitter(murn::vultex::buildIrisFitter(config, root, 0x9525532c));

    // The waits must satisfy 0 <= bad <= weak, and the thresholds 0 <= invisible < keep < good <
    // 1. For example, 0.1, 0.3 and 0.5 pass, while a keep of 0.5 with a good of 0.5 fails because
    // equality is refused. Each check leans on the one before it, so their order also decides
    // which key the error names. A NaN fails too, since its comparisons are false.
    const int weak_wait = config.getInt("fda_max_weak_count_wait"), bad_wait = config.getInt("fda_max_bad_count_wait");
    const double good = config.getDouble("fda_good_threshold");
    const double keep = config.getDouble("fda_continue_tracking_threshold");
    const double invisible = config.getDouble("fda_bad_visibility_threshold");
    require(bad_wait >= 0, "fda_max_bad_count_wait >= 0", "wrong fda_max_bad_count_wait", 0x8ae37ffa);
    require(weak_wait >= bad_wait, "fda_max_weak_count_wait >= fda_max_bad_count_wait", "wrong fda_max_weak_count_wait",
            0xa6ba4141);
    require(good > 0 && good < 1, "fda_good_threshold > 0 && fda_good_threshold < 1", "wrong fda_good_threshold",
            0xc6e869ad);
    require(keep > 0 && keep < good,
            "fda_continue_tracking_threshold > 0 && fda_continue_tracking_threshold < fda_good_threshold",
            "wrong fda_continue_tracking_threshold", 0xd7e449a8);
    require(invisible >= 0 && invisible < keep,
            "fda_bad_visibility_threshold >= 0 && fda_bad_visibility_threshold < fda_continue_tracking_threshold",
            "wrong bad_visibility_threshold", 0x7ad5bac8);
    TrackingSettings& tracking = tracker->tracking_settings;
    tracking.fda_max_weak_count_wait = weak_wait;
    tracking.fda_max_bad_count_wait = bad_wait;
    tracking.fda_good_threshold = static_cast<float>(good);
    tracking.fda_continue_tracking_threshold = static_cast<float>(keep);
    tracking.fda_bad_visibility_threshold = static_cast<float>(invisible);
    // Only the exact value 1 turns this on, unlike `use_legacy_tracker` and `iris_enabled`, where
    // any nonzero value does.
    tracking.fda_disable_tracking_phase1 = config.getInt("fda_disable_tracking_phase1") == 1;
    // Both thresholds for new tracks accept the ends 0 and 1, and neither is compared with the
    // thresholds above.
    const double new_track_detection = config.getDouble("fda_new_track_detection_threshold");
    require(new_track_detection >= 0 && new_track_detection <= 1,
            "fda_new_track_detection_threshold >= 0 && fda_new_track_detection_threshold <= 1",
            "wrong fda_new_track_detection_threshold", 0x5d21e6b4);
    tracking.fda_new_track_detection_threshold = static_cast<float>(new_track_detection);
    const double new_track_good = config.getDouble("fda_new_track_good_threshold");
    require(new_track_good >= 0 && new_track_good <= 1,
            "fda_new_track_good_threshold >= 0 && fda_new_track_good_threshold <= 1",
            "wrong fda_new_track_good_threshold", 0x3b7c90e5);
    tracking.fda_new_track_good_threshold = static_cast<float>(new_track_good);

    const int fakes = config.getInt("fake_detections_cnt");
    require(fakes <= kMaxFakeDetections, "fake_detections_cnt <= 1024", "wrong fake_detections_cnt", 0x66eddc81);
    const std::string detector_type = config.getString("detector_sub_type");
    // Fake detections take the place of a detector: with a count of one or more, none is built
    // here and `detector_sub_type` has no effect. Zero and negative counts both lead to a real
    // detector, as the check above sets only an upper limit.
    if (fakes >= 1) {
        for (int n = 0; n < fakes; ++n) {
            // Keys are numbered from 0, so a count of 2 reads `fake_rect_size0` and
            // `fake_rect_size1`, with the centre and angle keys numbered alike. The one size
            // serves as width and height, so each rectangle is a square turned by its angle.
            const std::string suffix = std::to_string(n);
            detector::DetectedFace fake;
            const float size = static_cast<float>(config.getDouble("fake_rect_size" + suffix));
            fake.rotated_rect_flag = true;
            fake.rotated_rect = cv::RotatedRect(cv::Point2f(static_cast<float>(config.getDouble("fake_rect_center_x" + suffix)),
                                                            static_cast<float>(config.getDouble("fake_rect_center_y" + suffix))),
                                                cv::Size2f(size, size),
                                                static_cast<float>(config.getDouble("fake_rect_angle" + suffix)));
            tracker->fake_detections.push_back(fake);
        }
        tracker->fake_detections_period = config.getInt("fake_detections_period");
    } else {
        tracker->detector = buildDetector(detector_type, config, root);
        // The LBF keys are checked and copied into the tracker's settings in this case alone; the
        // other detectors receive the configuration when they are built.
        if (!tracker->detector) readLbfDetector(config, root, *tracker);
    }

    DetectionSettings& detection = tracker->detection_settings;
    const int base_angle = config.getInt("base_angle");
    // Values 1 to 3 are kept and others, such as 4 or -1, become 0 without an error. This is set
    // after the detector branch because it applies to every kind of detector and to fake
    // detections.
    detection.detection_params.base_angle = base_angle >= 1 && base_angle <= 3 ? base_angle : 0;
    detection.max_detection_period = config.getInt("max_detection_period");
    const float min_period = static_cast<float>(config.getDouble("min_detection_period"));
    // The check sees the value after narrowing to float, and a NaN fails it because the comparison
    // is false.
    require(min_period >= 0, "min_detection_period >= 0", "wrong min_detection_period", 0x57f3827c);
    detection.min_detection_period = min_period;
    detection.move_detection_threshold = config.getInt("move_detection_threshold");

    // The off state is written first and replaced only by a positive count where the mode is
    // allowed. A count of 0 leaves the mode off. A negative count fails in the last branch, and so
    // does any nonzero count when the caller does not allow the mode.
    const int rerun = config.getInt("fakedetector_singleface_rerun_fitter_count");
    tracker->singleface_rerun_mode = false;
    tracker->fakedetector_singleface_rerun_fitter_count = -1;
    if (single_face_rerun_allowed && rerun > 0) {
        require(rerun <= kMaxSingleFaceReruns, "fakedetector_singleface_rerun_fitter_count <= 1000",
                "wrong fakedetector_singleface_rerun_fitter_count", 0x6eac7093);
        tracker->singleface_rerun_mode = true;
        tracker->fakedetector_singleface_rerun_fitter_count = rerun;
        // Replaces the waits read earlier with one shared value above the rerun count: 10 reruns
        // give 110, and the largest count of 1000 gives 1100. Equal waits still satisfy bad <=
        // weak. These lines must stay after the general settings, or the configured waits, phase
        // switch and fake detection period would overwrite what the mode sets.
        tracking.fda_max_weak_count_wait = tracking.fda_max_bad_count_wait = rerun + 100;
        tracking.fda_disable_tracking_phase1 = true;
        tracker->fake_detections_period = 1;
    } else if (rerun != 0) {
        failAssertion("fakedetector_singleface_rerun_fitter_count == 0", 0x8ea3477c);
    }
    return tracker;
}

}  // namespace qel::fdatracker
