#include "video_worker/libkora_video_worker.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <sstream>

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/shared_lock_guard.hpp>
#include <opencv2/core/persistence.hpp>
#include <opencv2/imgproc.hpp>

#include "capturer/capturer.h"
#include "capturer/fda_tracker_factory.h"
#include "capturer/sample_degrees.h"
#include "detector/lbf/lbf_detector_loader.h"
#include "fitter/cnn_fitter.h"
#include "fitter/esr/esr_fitter.h"
#include "fitter/lbf/lbf_fitter.h"
#include "recognizer/recognizer_factory.h"
#include "recognizer/recognizer_internals.h"
#include "config/config_with_overrides.h"
#include "config/factory_config.h"
#include "image/image_builders.h"
#include "image/image_geometry.h"
#include "image/raw_image_format.h"
#include "liveness/liveness_factories.h"
#include "tracker/fda/fda_tracker.h"
#include "tracker/legacy/landmarks_front.h"
#include "utils/rassert/error.h"
#include "utils/similarity_transform.h"
#include "video_worker/identification.h"
#include "video_worker/worker_helpers.h"

namespace murn::vultex::libkoravideoworker {

namespace {

using qel::utils::rassert::failAssertion;
using qel::utils::rassert::failError;
using qel::utils::rassert::failExplained;

constexpr std::uint64_t kNoTimestamp = ~std::uint64_t(0);

// Creation checks: "Assertion '<expression>' failed (<explanation> ), ...".
void check(bool ok, const char* expression, const std::string& explanation, std::uint32_t code) {
    if (!ok) failExplained(expression, explanation, "", code);
}

const std::string kCreating = "error creating VideoWorker: ";
const char* const kSmileWithoutEmotions =
    "For active liveness with the SMILE check, an emotion estimation is required. Enable them when creating "
    "VideoWorker (via `emotions_estimation_threads_count`)or disable this check";

void checkStream(std::int32_t stream_id, std::int32_t streams_count, const char* operation, std::uint32_t code) {
    check(stream_id >= 0 && stream_id < streams_count, "stream_id >= 0 && stream_id < _streams_count",
          std::string("VideoWorker::") + operation + " got wrong stream_id", code);
}

struct LegacyTestComponents {
    std::mutex mutex;
    cv::Ptr<qel::fitter::IFitter> fitter;
    cv::Ptr<qel::detector::FaceDetector> detector;
};

LegacyTestComponents& legacyTestComponents() {
    static LegacyTestComponents components;
    return components;
}

// "error creating VideoWorker: wrong value for `<key>`. It must be <requirement>"
void checkLegacyValue(bool ok, const char* expression, const std::string& key, const std::string& requirement,
                      std::uint32_t code) {
    check(ok, expression, kCreating + "wrong value for `" + key + "`. It must be " + requirement, code);
}

}  // namespace

void legacy_testing::useComponents(cv::Ptr<qel::fitter::IFitter> fitter,
                                   cv::Ptr<qel::detector::FaceDetector> detector) {
    LegacyTestComponents& components = legacyTestComponents();
    std::lock_guard<std::mutex> lock(components.mutex);
    components.fitter = std::move(fitter);
    components.detector = std::move(detector);
}

double faceSizeOf(const std::vector<cv::Point2d>& points) {
    QEL_ASSERT(points.size() > 0, 0x81154e7d);
    double factor = 0;
    switch (points.size()) {
        case 21:
        case 470: factor = 2.1; break;
        case 31: factor = 2.5; break;
        case 47: factor = 1.9; break;
        default: failError("unknown points set in videoworker", 0x5acc63b2);
    }
    double cx = 0, cy = 0;
    for (const cv::Point2d& p : points) cx += p.x, cy += p.y;
    cx /= static_cast<double>(points.size());
    cy /= static_cast<double>(points.size());
    double spread = 0;
    for (const cv::Point2d& p : points) spread += std::hypot(p.x - cx, p.y - cy);
    spread /= static_cast<double>(points.size());
    return 2 * factor * spread;
}

bool isGoodLightAndBlur(const std::shared_ptr<imaget::ImageT>& image, const qel::fitter::QelKeyPoints& keypoints,
                        std::int32_t dark_threshold, std::int32_t range_threshold, bool with_measures,
                        std::int32_t* out_brightness, std::int32_t* out_brightness_range, float* out_blur_measure,
                        float blur_threshold) {
    QEL_ASSERT(image, 0x90d9e2c8);
    const cv::Point2d left = keypoints.getPoint(qel::fitter::QelKeyPoints::FF_LEFT_EYE);
    const cv::Point2d right = keypoints.getPoint(qel::fitter::QelKeyPoints::FF_RIGHT_EYE);
    const cv::Mat transform =
        qel::utils::similarityTransformByTwoPoints({8, 12}, {32, 12}, {left.x, left.y}, {right.x, right.y});
    const std::shared_ptr<imaget::ImageT> warped = imaget::warpAffine(
        true, image, transform, cv::Size(40, 44), false, cv::INTER_NEAREST | cv::WARP_INVERSE_MAP,
        cv::BORDER_CONSTANT, cv::Scalar(0));
    const cv::Mat crop = warped->getGray();
    QEL_ASSERT(crop.isContinuous(), 0x51f824c5);
    std::int64_t histogram[256] = {};
    std::int64_t sum = 0;
    const std::int64_t n = static_cast<std::int64_t>(crop.total());
    for (std::int64_t i = 0; i < n; ++i) {
        const std::uint8_t v = crop.data[i];
        ++histogram[v];
        sum += v;
    }
    const std::int64_t k = static_cast<std::int64_t>(static_cast<double>(n) * 0.1);
    std::int32_t upper = 255, lower = 0;
    {
        std::int64_t count = 0;
        for (std::int32_t level = 255; level >= 1; --level) {
            count += histogram[level];
            if (count >= k) {
                upper = level;
                break;
            }
        }
    }
    {
        std::int64_t count = 0;
        for (std::int32_t level = 0; level <= 255; ++level) {
            count += histogram[level];
            if (count >= k) {
                lower = level;
                break;
            }
        }
    }
    const std::int32_t brightness = n > 0 ? static_cast<std::int32_t>(sum / n) : 0;
    const std::int32_t range = upper - lower;
    const bool good_light = brightness >= dark_threshold && range >= range_threshold;
    if (!good_light && !with_measures) return false;
    cv::Mat resized, box;
    cv::resize(crop, resized, cv::Size(), static_cast<double>(0.42f), static_cast<double>(0.42f), cv::INTER_LINEAR);
    cv::blur(resized, box, cv::Size(7, 7), cv::Point(-1, -1), cv::BORDER_REFLECT_101);
    cv::Mat kernel(4, 4, CV_32F, cv::Scalar(-1.f / 128));
    kernel(cv::Rect(1, 1, 2, 2)).setTo(3.f / 128);
    cv::Mat fr, fb;
    cv::filter2D(resized, fr, CV_32F, kernel, cv::Point(-1, -1), 0, cv::BORDER_REFLECT_101);
    cv::filter2D(box, fb, CV_32F, kernel, cv::Point(-1, -1), 0, cv::BORDER_REFLECT_101);
    const float blur = static_cast<float>(cv::norm(fb, cv::NORM_L2) / cv::norm(fr, cv::NORM_L2));
    if (with_measures) {
        QEL_ASSERT(out_brightness, 0x1be65dec);
        QEL_ASSERT(out_brightness_range, 0x596c4603);
        QEL_ASSERT(out_blur_measure, 0xab0fb107);
        *out_brightness = brightness;
        *out_brightness_range = range;
        *out_blur_measure = blur;
    }
    return good_light && blur < blur_threshold;
}

LibkoraVideoWorker::LibkoraVideoWorker(const VideoWorkerArguments& arguments, ConfigWithOverrides& config,
                                       const std::string& sdk_path)
    : VideoWorker(arguments.tracking, arguments.template_created, arguments.match_found, arguments.tracking_lost,
                  arguments.sti_person_outdated),
      _streams_count(arguments.streams_count),
      _processing_threads_count(arguments.processing_threads_count),
      _matching_threads_count(arguments.matching_threads_count),
      _age_gender_threads_count(arguments.age_gender_threads_count),
      _emotions_threads_count(arguments.emotions_threads_count) {
    const std::int32_t streams_count = _streams_count;
    const std::int32_t processing_threads_count = _processing_threads_count;
    const std::int32_t matching_threads_count = _matching_threads_count;
    const std::int32_t age_gender_threads_count = _age_gender_threads_count;
    const std::int32_t emotions_threads_count = _emotions_threads_count;
    const bool short_time_identification_enabled = arguments.short_time_identification_enabled;
    check(streams_count > 0, "streams_count > 0", kCreating + "`streams_count` must be greater than 0", 0xbfc72820);
    check(processing_threads_count >= 0, "processing_threads_count >= 0",
          kCreating + "`processing_threads_count` must be at least 0", 0xe8b6acfc);
    check(matching_threads_count >= 0, "matching_threads_count >= 0",
          kCreating + "`matching_threads_count` must be at least 0", 0xbaf669fd);
    check(age_gender_threads_count >= 0, "age_gender_threads_count >= 0",
          kCreating + "`age_gender_threads_count` must be at least 0", 0xacb34d5f);
    check(emotions_threads_count >= 0, "emotions_threads_count >= 0",
          kCreating + "`emotions_threads_count` must be at least 0", 0x821b4c97);
    check(matching_threads_count == 0 || processing_threads_count > 0,
          "matching_threads_count == 0 || processing_threads_count > 0",
          "matching requires at least 1 processing thread", 0x17904f29);
    check(processing_threads_count > 0 || !short_time_identification_enabled,
          "processing_threads_count > 0 || !short_time_identification_enabled",
          "short time identification requires at least 1 processing thread", 0x67b441a6);
    for (std::int32_t s = 0; s < _streams_count; ++s) {
        _streams.push_back(std::make_unique<StreamData>());
        _tracks.push_back(std::make_unique<StreamTracks>());
    }
    createEstimators(config, sdk_path);
    _sti_enabled = short_time_identification_enabled;
    _sti_distance_threshold = arguments.short_time_identification_distance_threshold;
    _sti_outdate_time_seconds = arguments.short_time_identification_outdate_time_seconds;
    if (_processing_threads_count >= 1) createRecognizers(arguments, config);

    readConfiguration(arguments, config);

    // Steps that need components this version does not build are refused where they are built.
    if (config.getInt("enable_liveness_2d") != 0) {
        check(_matching_threads_count > 0, "_matching_threads_count > 0", "2d liveness work only with matching",
              0x55b3aa22);
        check(!config.getString("liveness_2d_config").empty(), "!liveness_2d_config.empty()",
              kCreating + "liveness_2d config not specified", 0xe383ce47);
        const std::string file = sdk_path + "/" + config.getString("liveness_2d_config");
        const ConfigOverrides overrides = config.getOverrides("liveness_2d.");
        _liveness_2d_estimator =
            createLiveness2DEstimator(file.c_str(), overrides.count(), overrides.keys.data(), overrides.values.data());
        _enable_liveness_2d = true;
    }
    const std::string face_quality_model = config.getString("face_quality_model");
    check(!face_quality_model.empty(), "!face_quality_model.empty()", kCreating + "face_quality_model not specified",
          0x4af7f0bc);
    {
        const std::string path = sdk_path + face_quality_model;
        std::ifstream file(path, std::ios::binary);
        QEL_ASSERT_FILE_OPEN(file.is_open() && file.good(), 0x3c3a23b8, path, "");
        _face_quality_model.load(file);
    }
    const std::string tracker_type = config.getString("tracker_type");
    if (tracker_type != "fdatracker" && tracker_type != "facetracker") {
        failError(kCreating + "invalid tracker_type", 0x71777748);
    }
    const bool legacy = tracker_type == "facetracker";
    if (legacy) {
        createLegacyTrackers(config, sdk_path);
    } else {
        for (std::int32_t s = 0; s < _streams_count; ++s) {
            _tracks[s]->tracker = qel::fdatracker::createFDATracker(config, sdk_path, false);
        }
    }
    createMapLivenessEstimators(config, sdk_path);
    readActiveLivenessConfig(config, sdk_path);
    check(!_intake.depth_data_flag || !_intake.ir_data_flag,
          "!_tracking_block.depth_data_flag || !_tracking_block.ir_data_flag",
          "Simultaneous work with an IR and depth is not provided", 0x1cbfd720);
    _intake.max_frames_queue_size = config.getInt("max_frames_queue_size");

    using Stage = void (LibkoraVideoWorker::*)(TrackingState&);
    auto bind = [this](Stage stage) { return StageFunction([this, stage](TrackingState& s) { (this->*stage)(s); }); };
    std::vector<StageFunction> judgements = {bind(&LibkoraVideoWorker::anglesCheckStage),
                                             bind(&LibkoraVideoWorker::sizesCheckStage),
                                             bind(&LibkoraVideoWorker::activeLivenessStage)};
    if (_intake.depth_data_flag) judgements.push_back(bind(&LibkoraVideoWorker::depthLivenessStage));
    if (_intake.ir_data_flag) judgements.push_back(bind(&LibkoraVideoWorker::irLivenessStage));
    std::vector<std::vector<StageFunction>> stages;
    if (legacy) {
        stages = {{bind(&LibkoraVideoWorker::libkoraDetectionStage)},
                  {bind(&LibkoraVideoWorker::libkoraTrackingStage)},
                  {bind(&LibkoraVideoWorker::libkoraSamplesStage)},
                  {bind(&LibkoraVideoWorker::qualityStage)}};
        stages[2].insert(stages[2].end(), judgements.begin(), judgements.end());
        QEL_ASSERT(stages.size() == 4, 0x3d659216);
    } else {
        stages = {{bind(&LibkoraVideoWorker::fdaTrackingStage)},
                  {bind(&LibkoraVideoWorker::fdaSamplesStage)},
                  {bind(&LibkoraVideoWorker::qualityStage)}};
        stages[1].insert(stages[1].end(), judgements.begin(), judgements.end());
        QEL_ASSERT(stages.size() == 3, 0xba3547be);
    }
    _processing_block.last_taken_ticks.assign(static_cast<std::size_t>(_streams_count), 0);
    _processing_threads.stop.store(false, std::memory_order_release);
    for (std::int32_t i = 0; i < _processing_threads_count; ++i) {
        _processing_threads.threads.emplace_back([this, i] { processingThreadFunc(i); });
    }
    _conveyor_size = static_cast<std::int32_t>(stages.size());
    for (std::int32_t s = 0; s < _streams_count; ++s) {
        _stream_conveyors.push_back(
            std::make_unique<StreamConveyor>(*this, s,
                                             legacy ? &TrackingStateLibkoratracker::create
                                                    : &TrackingStateFDATracker::create,
                                             stages));
    }
    startMatchingThread();
    startEstimatorThreads();
}

void LibkoraVideoWorker::createMapLivenessEstimators(ConfigWithOverrides& config, const std::string& sdk_path) {
    auto file = [&](const char* key) { return sdk_path + "/" + config.getString(key); };
    _intake.depth_data_flag = config.getInt("depth_data_flag") != 0;
    if (_intake.depth_data_flag) {
        check(!config.getString("depth_liveness_config").empty(), "!depth_liveness_config.empty()",
              kCreating + "depth_liveness_config not specified", 0x6c2b8ae6);
        const ConfigOverrides overrides = config.getOverrides("depth_liveness.");
        _depth_liveness_estimator = createDepthLivenessEstimator(
            file("depth_liveness_config").c_str(), overrides.count(), overrides.keys.data(), overrides.values.data());
        QEL_ASSERT(dynamic_cast<DepthLivenessEstimator*>(_depth_liveness_estimator.get()), 0x3f1e9a07);
        _intake.timestamp_distance_threshold_in_microsecs = config.getInt("timestamp_distance_threshold_in_microsecs");
        _intake.max_frames_number_to_synch_depth = config.getInt("max_frames_number_to_synch_depth");
    }
    _intake.ir_data_flag = config.getInt("ir_data_flag") != 0;
    if (_intake.ir_data_flag) {
        check(!config.getString("ir_liveness_config").empty(), "!ir_liveness_config.empty()",
              kCreating + "IR_liveness_config not specified", 0xa411e2e8);
        const ConfigOverrides overrides = config.getOverrides("ir_liveness.");
        _ir_liveness_estimator = createIRLivenessEstimator(file("ir_liveness_config").c_str(), overrides.count(),
                                                           overrides.keys.data(), overrides.values.data());
        QEL_ASSERT(dynamic_cast<IRLivenessEstimator*>(_ir_liveness_estimator.get()), 0x5b0c47d2);
        _intake.timestamp_distance_threshold_in_microsecs = config.getInt("timestamp_distance_threshold_in_microsecs");
        _intake.max_frames_number_to_synch_ir = config.getInt("max_frames_number_to_synch_ir");
    }
}

void LibkoraVideoWorker::readActiveLivenessConfig(ConfigWithOverrides& config, const std::string& sdk_path) {
    if (config.getInt("enable_active_liveness") == 0) return;
    check(!config.getString("active_liveness_estimator_config").empty(), "!active_liveness_estimator_config.empty()",
          kCreating + "active_liveness_estimator_config not specified", 0xb20f3f99);
    const ConfigOverrides overrides = config.getOverrides("active_liveness.");
    _active_liveness_config = ActiveLivenessEstimator::contextFromIni(
        sdk_path + "/" + config.getString("active_liveness_estimator_config"), overrides.count(),
        overrides.keys.data(), overrides.values.data());
    _active_liveness_config["sdk_path"] = sdk_path;
    _active_liveness_config["base_angle"] = config.getInt("base_angle");
    // A smile check needs every stream's emotions: without them each frame with a face would fail,
    // so the worker is refused here (the stage keeps its own check).
    const ActiveLivenessEstimator estimator(_active_liveness_config);
    if (_emotions_threads_count < _streams_count && estimator.is_check_enabled(LivenessChecks::SMILE)) {
        failExplained("!(_emotions_threads_count < _streams_count && estimator->is_check_enabled(LivenessChecks::SMILE))",
                      kSmileWithoutEmotions, "", 0x8694f231);
    }
    _enable_active_liveness = true;
}

void LibkoraVideoWorker::createRecognizers(const VideoWorkerArguments& a, ConfigWithOverrides& config) {
    const bool less_memory = config.getInt("recognizer_processing_less_memory_consumption") == 1;
    auto create = [&](bool processing, bool matching) {
        return createRecognizer(a.recognizer_ini_file, a.recognizer_overridden_count, a.recognizer_overridden_keys,
                                a.recognizer_overridden_values,
                                recognizerFlags(processing, matching, processing && less_memory));
    };
    _free_recognizer = create(false, false);
    for (std::int32_t i = 0; i < _processing_threads_count; ++i) {
        _processing_block.recognizers.push_back(create(true, false));
    }
    _matching_block.recognizer4matching = create(false, true);
    const std::string name = RecognizerInternals::methodName(*_free_recognizer);
    if (name != RecognizerInternals::methodName(*_matching_block.recognizer4matching)) {
        failAssertion("_free_recognizer->getMethodName() == _matching_block.recognizer4matching->getMethodName()",
                      0xa59a6150);
    }
    for (const auto& r : _processing_block.recognizers) {
        if (name != RecognizerInternals::methodName(*r)) {
            failAssertion("_free_recognizer->getMethodName() == _processing_block.recognizers4processing[i]->getMethodName()",
                          0x5dce475f);
        }
    }
    _distance = _free_recognizer->getDistanceFunction();
}

void LibkoraVideoWorker::createLegacyTrackers(ConfigWithOverrides& config, const std::string& sdk_path) {
    LegacyComponents& common = _legacy;
    const std::string esr_file = config.getString("esr_file");
    const std::string lbf_fitter_file = config.getString("lbf_fitter_file");
    const std::string fda_file = config.getString("fda_file");
    const std::string mesh_file = config.getString("mesh_file");
    check((mesh_file.empty() ? 0 : 1) + (fda_file.empty() ? 0 : 1) + (esr_file.empty() ? 0 : 1) +
                  (lbf_fitter_file.empty() ? 0 : 1) ==
              1,
          "(mesh_file.empty() ? 0 : 1) + (fda_file.empty() ? 0 : 1) + (esr_file.empty() ? 0 : 1) + "
          "(lbf_fitter_file.empty() ? 0 : 1) == 1",
          kCreating + "incorrect fitter file", 0x9d8f411f);
    cv::Ptr<qel::detector::FaceDetector> test_detector;
    {
        LegacyTestComponents& components = legacyTestComponents();
        std::lock_guard<std::mutex> lock(components.mutex);
        common.fitter = components.fitter;
        test_detector = components.detector;
    }
    if (!common.fitter) {
        if (!fda_file.empty()) {
            common.fitter = cv::makePtr<qel::fitter::CNNFitter>(qel::fitter::FITTER_ID_FDA, sdk_path + fda_file, false,
                                                                false);
        } else if (!esr_file.empty()) {
            common.fitter = cv::makePtr<qel::fitter::EsrFitter>(sdk_path + esr_file);
        } else if (!lbf_fitter_file.empty()) {
            common.fitter = cv::makePtr<qel::fitter::LbfFitter>(sdk_path + lbf_fitter_file);
        } else {
            const bool use_mobile_gpu = config.getInt("fitter_use_mobile_gpu") != 0;
            common.fitter = cv::makePtr<qel::fitter::CNNFitter>(qel::fitter::FITTER_ID_MESH, sdk_path + mesh_file,
                                                                false, use_mobile_gpu);
        }
    }
    QEL_ASSERT(common.fitter, 0xb7bcc04e);
    const std::string lbf_detector_file = config.getString("lbf_detector_file");
    check(!lbf_detector_file.empty(), "!lbf_detector_file.empty()", kCreating + "lbf_detector_file not specified",
          0x72d7c990);
    if (test_detector) {
        common.detector = test_detector;
    } else {
        auto loader = std::make_shared<qel::detector::LbfDetectorShare>(sdk_path + lbf_detector_file);
        common.detector = loader->get();
        common.detector_loader = loader;
    }
    QEL_ASSERT_BARE(common.detector, 0xe95140f2);
    const std::int32_t min_size = config.getInt("min_size");
    const std::int32_t max_size = config.getInt("max_size");
    const std::int32_t min_neighbors = config.getInt("min_neighbors");
    const std::int32_t max_detection_period = config.getInt("max_detection_period");
    const float min_detection_period = static_cast<float>(config.getDouble("min_detection_period"));
    const std::int32_t move_detection_threshold = config.getInt("move_detection_threshold");
    const cv::Size max_processed_size(config.getInt("max_processed_width"), config.getInt("max_processed_height"));
    const std::int32_t max_occlusion_count_wait = config.getInt("max_occlusion_count_wait");
    const float max_occlusion_time_wait = static_cast<float>(config.getDouble("max_occlusion_time_wait"));
    checkLegacyValue(min_neighbors > 0, "min_neighbors > 0", "min_neighbors", "greater than 0", 0x2210b775);
    checkLegacyValue(min_size > 0, "min_size > 0", "min_size", "greater than 0", 0x7aa64141);
    checkLegacyValue(max_size > min_size, "max_size > min_size", "max_size", "greater than min_size", 0xbd0ae5d1);
    checkLegacyValue(min_detection_period >= 0, "min_detection_period >= 0", "min_detection_period", "at least 0",
                     0x08b95463);
    checkLegacyValue(max_processed_size.width >= 0, "max_processed_size.width >= 0", "max_processed_width",
                     "at least 0", 0xf2564e17);
    checkLegacyValue(max_processed_size.height >= 0, "max_processed_size.height >= 0", "max_processed_height",
                     "at least 0", 0x9dd9fcb9);
    checkLegacyValue(max_occlusion_time_wait >= 0, "max_occlusion_time_wait >= 0", "max_occlusion_time_wait",
                     "at least 0", 0xbd71bdf9);
    checkLegacyValue(max_occlusion_count_wait >= 0, "max_occlusion_count_wait >= 0", "max_occlusion_count_wait",
                     "at least 0", 0xc84448df);
    qel::detector::DetectionParams& detection = common.detection_params;
    detection.min_size = cv::Size(min_size, min_size);
    detection.max_size = cv::Size(max_size, max_size);
    detection.min_neighbors = min_neighbors;
    const double lbf_threshold = config.getDouble("lbf_threshold");
    if (lbf_threshold > 0) detection.threshold = static_cast<float>(lbf_threshold);
    const double scale_factor = config.getDouble("scale_factor");
    if (scale_factor > 1.0) detection.scale_factor = static_cast<float>(scale_factor);
    const std::int32_t lbf_original_size = config.getInt("lbf_original_size");
    if (lbf_original_size >= 1) detection.window_size = cv::Size(lbf_original_size, lbf_original_size);

    libkoratracker::TrackerParams params;
    params.trackingMethod = 3;
    params.lostCheckMethod = 2;
    params.faceDetector = common.detector;
    params.detectionParams = detection;
    params.minDetectionPeriod = min_detection_period;
    params.moveDetectionThreshold = move_detection_threshold;
    params.maxDetectionPeriod = max_detection_period;
    params.minHeadSize = static_cast<std::int32_t>(static_cast<double>(min_size) * 0.75);
    params.offlineWork = _settings.tracking_offline_work_i_e_dont_use_time;
    if (params.offlineWork) {
        params.maxOcclusionCountWait = max_occlusion_count_wait;
    } else {
        params.maxOcclusionTimeWait = max_occlusion_time_wait;
    }
    for (std::int32_t s = 0; s < _streams_count; ++s) {
        _tracks[s]->legacy_tracker = cv::makePtr<qel::FaceTrackerAndSeparateLandmarksDetection>(
            common.fitter, params, max_processed_size, _intake.max_frame_delay_store);
    }
}

void LibkoraVideoWorker::Threads::stopAll() {
    stop.store(true, std::memory_order_release);
    for (boost::thread& thread : threads) {
        if (thread.joinable()) thread.join();
    }
    threads.clear();
}

void LibkoraVideoWorker::readConfiguration(const VideoWorkerArguments& arguments, ConfigWithOverrides& config) {
    TrackingSettings& t = _settings;
    const bool need_stable_results = config.getInt("need_stable_results") != 0;
    _intake.need_stable_results = need_stable_results;
    if (need_stable_results) {
        config.addOverride("tracking_offline_work_i_e_dont_use_time", 1.0);
        config.addOverride("max_detection_period", 1.0);
    }
    MatchingBlock& m = _matching_block;
    m.report_all_search_results = config.getInt("report_all_search_results") != 0;
    const std::int32_t consecutive = config.getInt("consecutive_match_count_for_match_found_callback");
    check(consecutive > 0, "_matching_block.consecutive_match_count_for_match_found_callback > 0",
          kCreating + "wrong consecutive_match_count_for_match_found_callback", 0x7ab2d2df);
    m.consecutive_match_count_for_match_found_callback = consecutive;
    t.downscale_rawsamples_to_preferred_size = config.getInt("downscale_rawsamples_to_preferred_size") != 0;
    t.recognition_yaw_min_threshold = static_cast<float>(config.getDouble("recognition_yaw_min_threshold"));
    t.recognition_yaw_max_threshold = static_cast<float>(config.getDouble("recognition_yaw_max_threshold"));
    t.recognition_pitch_min_threshold = static_cast<float>(config.getDouble("recognition_pitch_min_threshold"));
    t.recognition_pitch_max_threshold = static_cast<float>(config.getDouble("recognition_pitch_max_threshold"));
    check(t.recognition_yaw_min_threshold < t.recognition_yaw_max_threshold &&
              t.recognition_pitch_min_threshold < t.recognition_pitch_max_threshold,
          "_tracking_block.recognition_yaw_min_threshold < _tracking_block.recognition_yaw_max_threshold && "
          "_tracking_block.recognition_pitch_min_threshold < _tracking_block.recognition_pitch_max_threshold",
          kCreating + "wrong angles thresholds", 0x71da21a0);
    t.min_template_generation_face_size = static_cast<float>(config.getDouble("min_template_generation_face_size"));
    t.min_tracking_face_size = static_cast<float>(config.getDouble("min_tracking_face_size"));
    t.max_tracking_face_size = static_cast<float>(config.getDouble("max_tracking_face_size"));
    t.consequent_detector_rejection_count_remove_limit =
        config.getInt("consequent_detector_rejection_count_remove_limit");
    check(t.consequent_detector_rejection_count_remove_limit > 0,
          "_tracking_block.consequent_detector_rejection_count_remove_limit > 0",
          kCreating + "wrong consequent_detector_rejection_count_remove_limit", 0x14994b98);
    t.max_detector_confirm_wait_time = static_cast<float>(config.getDouble("max_detector_confirm_wait_time"));
    t.tracking_offline_work_i_e_dont_use_time = config.getInt("tracking_offline_work_i_e_dont_use_time") != 0;
    check(t.max_detector_confirm_wait_time > 0, "_tracking_block.max_detector_confirm_wait_time > 0",
          kCreating + "wrong max_detector_confirm_wait_time", 0xb7cbddf0);
    _intake.max_frame_delay_store = config.getInt("max_frame_delay_store");
    check(_intake.max_frame_delay_store >= 0, "_tracking_block.max_frame_delay_store >= 0",
          kCreating + "wrong max_frame_delay_store", 0x14116cc0);
    t.good_light_dark_threshold = config.getInt("good_light_dark_threshold");
    check(t.good_light_dark_threshold > 0, "_tracking_block.good_light_dark_threshold > 0",
          kCreating + "wrong good_light_dark_threshold", 0x1e11e479);
    t.good_light_range_threshold = config.getInt("good_light_range_threshold");
    check(t.good_light_range_threshold > 0, "_tracking_block.good_light_range_threshold > 0",
          kCreating + "wrong good_light_range_threshold", 0x4fec6be4);
    t.good_blur_threshold = static_cast<float>(config.getDouble("good_blur_threshold"));
    check(t.good_blur_threshold > 0, "_tracking_block.good_blur_threshold > 0",
          kCreating + "wrong good_blur_threshold", 0x337d05e5);
    const bool single_match_mode = config.getInt("single_match_mode") != 0;
    check(_matching_threads_count > 0 || !single_match_mode,
          "(_matching_threads_count > 0) || !_matching_block.single_match_mode",
          kCreating + "single_match_mode can't be enabled without matching", 0xa7287b68);
    m.single_match_mode = single_match_mode;
    m.not_found_match_found_callback = config.getInt("not_found_match_found_callback") != 0;
    t.delayed_samples_in_tracking_callback = config.getInt("delayed_samples_in_tracking_callback") != 0;
    t.weak_tracks_in_tracking_callback = config.getInt("weak_tracks_in_tracking_callback") != 0;
    t.store_original_frame_in_raw_sample = config.getInt("store_original_frame_in_raw_sample") != 0;
    t.use_legacy_sti = config.getInt("use_legacy_sti") != 0;
    const std::int32_t search_k = config.getInt("search_k");
    check(search_k > 0, "_matching_block.search_k > 0", kCreating + "wrong search_k", 0x207a40f0);
    _search_k.store(search_k, std::memory_order_release);
    m.matching_queue_size_limit = config.getInt("matching_queue_size_limit");
    _processing_block.processing_queue_size_limit = config.getInt("processing_queue_size_limit");
    m.squeeze_match_found_callback_groups = config.getInt("squeeze_match_found_callback_groups") != 0;
    debug_log_enabled = config.getInt("debug_log_enabled") != 0;
    if (!debug_log_enabled) {
        const char* variable = std::getenv("ORVANE_VIDEOWORKER_DEBUG_LOG_ENABLED");
        debug_log_enabled = variable && std::string(variable) == "1";
    }
    if (debug_log_enabled) writeCreationDump(arguments, config);
}

void LibkoraVideoWorker::writeCreationDump(const VideoWorkerArguments& a, const ConfigWithOverrides& config) const {
    std::ostringstream dump;
    dump << "\n\n\n VideoWorker::VideoWorker created, debug log enabled --[[\n  - - - time: " << dumpTime();
    auto label = [&dump](const std::string& text) { dump << "\n" << std::left << std::setw(67) << text << ": "; };
    label("   recognizer_ini_file");
    dump << a.recognizer_ini_file;
    label("   sdk_path");
    dump << sdkPathFromIniFile(a.video_worker_ini_file);
    label("   streams_count");
    dump << a.streams_count;
    label("   processing_threads_count");
    dump << a.processing_threads_count;
    label("   matching_threads_count");
    dump << a.matching_threads_count;
    label("   age_gender_threads_count");
    dump << a.age_gender_threads_count;
    label("   emotions_threads_count");
    dump << a.emotions_threads_count;
    label("   short_time_identification_enabled");
    dump << (a.short_time_identification_enabled ? 1 : 0);
    label("   short_time_identification_distance_threshold");
    dump << a.short_time_identification_distance_threshold;
    label("   short_time_identification_outdate_time_seconds");
    dump << a.short_time_identification_outdate_time_seconds;
    dump << "\n ";
    enum Kind { I, D, S };
    static const std::vector<std::pair<const char*, Kind>> keys = {
        {"recognizer_processing_less_memory_consumption", I}, {"report_all_search_results", I},
        {"consecutive_match_count_for_match_found_callback", I}, {"downscale_rawsamples_to_preferred_size", I},
        {"recognition_yaw_min_threshold", D}, {"recognition_yaw_max_threshold", D},
        {"recognition_pitch_min_threshold", D}, {"recognition_pitch_max_threshold", D},
        {"min_template_generation_face_size", D}, {"min_tracking_face_size", D}, {"max_tracking_face_size", D},
        {"consequent_detector_rejection_count_remove_limit", I}, {"max_detector_confirm_wait_time", D},
        {"tracking_offline_work_i_e_dont_use_time", I}, {"max_frame_delay_store", I},
        {"good_light_dark_threshold", I}, {"good_light_range_threshold", I}, {"good_blur_threshold", D},
        {"single_match_mode", I}, {"not_found_match_found_callback", I}, {"delayed_samples_in_tracking_callback", I},
        {"weak_tracks_in_tracking_callback", I}, {"store_original_frame_in_raw_sample", I}, {"search_k", I},
        {"matching_queue_size_limit", I}, {"processing_queue_size_limit", I},
        {"squeeze_match_found_callback_groups", I}, {"debug_log_enabled", I}, {"face_quality_model", S},
        {"esr_file", S}, {"fda_file", S}, {"lbf_fitter_file", S}, {"lbf_detector_file", S}, {"depth_data_flag", I},
        {"depth_liveness_config", S}, {"timestamp_distance_threshold_in_microsecs", I},
        {"max_frames_number_to_synch_depth", I}, {"max_frames_queue_size", I}, {"ir_data_flag", I},
        {"ir_liveness_config", S}, {"max_frames_number_to_synch_ir", I}, {"min_size", I}, {"max_size", I},
        {"min_neighbors", I}, {"max_detection_period", I}, {"min_detection_period", D},
        {"move_detection_threshold", I}, {"max_processed_width", I}, {"max_processed_height", I},
        {"max_occlusion_count_wait", I}, {"max_occlusion_time_wait", D}, {"lbf_threshold", D}, {"scale_factor", D},
        {"lbf_original_size", I}, {"tracker_type", S}, {"fda_max_bad_count_wait", I}, {"fda_max_weak_count_wait", I},
        {"fda_good_threshold", D}, {"fda_continue_tracking_threshold", D}, {"base_angle", I},
        {"age_gender_estimator_config", S}, {"emotions_estimator_config", S}, {"enable_liveness_2d", I}};
    for (const auto& [key, kind] : keys) {
        label(std::string("  config: ") + key);
        if (kind == I) dump << config.getInt(key);
        if (kind == D) dump << config.getDouble(key);
        if (kind == S) dump << config.getString(key);
    }
    dump << "\n]]\n";
    writeDump(dump);
}

LibkoraVideoWorker::~LibkoraVideoWorker() {
    _age_gender_threads.stopAll();
    _emotions_threads.stopAll();
    _processing_threads.stopAll();
    // Every stream's conveyor stops, the last stream first, before the list of conveyors changes:
    // the stages of the streams still running look their own conveyor up in it.
    for (auto conveyor = _stream_conveyors.rbegin(); conveyor != _stream_conveyors.rend(); ++conveyor) {
        (*conveyor)->stop();
    }
    _stream_conveyors.clear();
    _matching_thread.stopAll();
    // Last the callback thread: its deliveries copy templates with this worker's recognizer.
    stopCallbackThread();
}

StreamData& LibkoraVideoWorker::streamData(std::int32_t stream_id) { return *checkedAt(_streams, stream_id); }

LibkoraVideoWorker::StreamTracks& LibkoraVideoWorker::tracks(std::int32_t stream_id) {
    return *checkedAt(_tracks, stream_id);
}

StreamConveyor& LibkoraVideoWorker::conveyorOf(std::int32_t stream_id) const {
    QEL_ASSERT(stream_id >= 0 && stream_id < static_cast<std::int32_t>(_stream_conveyors.size()), 0x41874803);
    return *_stream_conveyors[static_cast<std::size_t>(stream_id)];
}

std::string LibkoraVideoWorker::getMethodName() const {
    if (_free_recognizer) return RecognizerInternals::methodName(*_free_recognizer);
    QEL_ASSERT(_free_recognizer || _processing_threads_count == 0, 0x866e609f);
    return "";
}

Template* LibkoraVideoWorker::copyTemplate(const Template& templ) const {
    QEL_ASSERT(_processing_threads_count > 0, 0x13c00e13);
    QEL_ASSERT(_free_recognizer, 0xcc83b8aa);
    return _free_recognizer->copyTemplate(&templ).release();
}

std::int32_t LibkoraVideoWorker::getTrackingConveyorSize(std::int32_t stream_id) const {
    checkStream(stream_id, _streams_count, "getTrackingConveyorSize", 0xe53607c2);
    return conveyorOf(stream_id).size();
}

std::int32_t LibkoraVideoWorker::addVideoFrame(const std::shared_ptr<imaget::ImageT>& image, std::int32_t stream_id,
                                               std::uint64_t timestamp_microsec) {
    checkStream(stream_id, _streams_count, "addVideoFrame", 0xf909fefb);
    check(static_cast<bool>(image), "image", "VideoWorker::addVideoFrame error: image not passed", 0x7ac3f700);
    check(image->colored, "image->colored", "VideoWorker::addVideoFrame error: image must be color", 0x88664a34);
    const std::string hint = "Make sure that you are passing valid timestamps to the `addVideoFrame` method.";
    if (_intake.depth_data_flag && timestamp_microsec == kNoTimestamp) {
        failExplained("!_tracking_block.depth_data_flag || timestamp_microsec != uint64_t(-1)",
                      "Valid video frame timestamp is required for Depth Liveness estimation.", hint, 0x752187cb);
    }
    if (_intake.ir_data_flag && timestamp_microsec == kNoTimestamp) {
        failExplained("!_tracking_block.ir_data_flag || timestamp_microsec != uint64_t(-1)",
                      "Valid video frame timestamp is required for IR Liveness estimation.", hint, 0x23d47b00);
    }
    StreamData& stream = streamData(stream_id);
    boost::lock_guard<boost::mutex> lock(stream.add_frame_mutex);
    Frame frame;
    frame.frame_id = stream.next_frame_id++;
    frame.image = image;
    frame.frame_tick = cv::getTickCount();
    frame.timestamp_microsec =
        timestamp_microsec == kNoTimestamp ? static_cast<std::uint64_t>(frame.frame_tick) : timestamp_microsec;
    pushFrame(stream, frame, _intake);
    if (debug_log_enabled) {
        std::ostringstream dump;
        dump << "\n VideoWorker::addVideoFrame --[[\n  - - - time: " << dumpTime() << "\n stream_id           : "
             << stream_id << "\n timestamp_microsec  : " << timestamp_microsec << "\n frame_id            : "
             << frame.frame_id << "\n]]\n";
        writeDump(dump);
    }
    return frame.frame_id;
}

void LibkoraVideoWorker::addDepthFrame(const DepthMapArgument& depth_map, std::int32_t stream_id,
                                       std::uint64_t timestamp_microsec) {
    check(_intake.depth_data_flag, "_tracking_block.depth_data_flag",
          "VideoWorker::addDepthFrame: non-zero 'depth_data_flag' parameter is required", 0x0551bd08);
    checkStream(stream_id, _streams_count, "addDepthFrame", 0x3423ad34);
    check(depth_map.depth_map_rows > 0 && depth_map.depth_map_cols > 0,
          "depth_map.depth_map_rows > 0 && depth_map.depth_map_cols > 0", "Empty depth map passed", 0x14ae86fd);
    if (!(depth_map.depth_unit_in_millimeters > 0)) failAssertion("depth_map.depth_unit_in_millimeters > 0", 0x14ae86fd);
    if (!depth_map.depth_data) failAssertion("depth_map.depth_data", 0xd68552c9);
    // In 64 bits: twice a large column count must not wrap and pass.
    const std::int64_t stride = depth_map.depth_data_stride_in_bytes;
    if (!(stride >= std::int64_t(depth_map.depth_map_cols) * 2 && stride % 2 == 0)) {
        failAssertion("(depth_map.depth_data_stride_in_bytes >= depth_map.depth_map_cols * (int) sizeof(uint16_t)) && "
                      "(depth_map.depth_data_stride_in_bytes % sizeof(uint16_t) == 0)",
                      0xaa5898c0);
    }
    if (timestamp_microsec == kNoTimestamp) failAssertion("timestamp_microsec != uint64_t(-1)", 0x84532045);
    StreamData& stream = streamData(stream_id);
    boost::lock_guard<boost::mutex> lock(stream.add_frame_mutex);
    Frame frame;
    frame.timestamp_microsec = timestamp_microsec;
    DepthRecord& d = frame.depth_frame;
    d.matrix = cv::Mat(depth_map.depth_map_rows, depth_map.depth_map_cols, CV_16UC1,
                       const_cast<std::uint16_t*>(depth_map.depth_data), static_cast<std::size_t>(stride))
                   .clone();
    d.depth_map_2_image_offset_x = depth_map.depth_map_2_image_offset_x;
    d.depth_map_2_image_offset_y = depth_map.depth_map_2_image_offset_y;
    d.depth_map_2_image_scale_x = depth_map.depth_map_2_image_scale_x;
    d.depth_map_2_image_scale_y = depth_map.depth_map_2_image_scale_y;
    d.horizontal_fov = depth_map.horizontal_fov;
    d.vertical_fov = depth_map.vertical_fov;
    d.depth_unit_in_millimeters = depth_map.depth_unit_in_millimeters;
    pushFrame(stream, frame, _intake);
    if (debug_log_enabled) {
        std::ostringstream dump;
        dump << "\n VideoWorker::addDepthFrame --[[\n  - - - time: " << dumpTime() << "\n stream_id           : "
             << stream_id << "\n timestamp_microsec  : " << timestamp_microsec << "\n]]\n";
        writeDump(dump);
    }
}

void LibkoraVideoWorker::addIRFrame(const IRFrameArgument& ir_frame, std::int32_t stream_id,
                                    std::uint64_t timestamp_microsec) {
    check(_intake.ir_data_flag, "_tracking_block.ir_data_flag",
          "VideoWorker::addIRFrame: non-zero 'ir_data_flag' parameter is required", 0x733738d0);
    checkStream(stream_id, _streams_count, "addIRFrame", 0xdc6d5e8c);
    check(ir_frame.ir_frame_rows > 0 && ir_frame.ir_frame_cols > 0,
          "ir_frame.ir_frame_rows > 0 && ir_frame.ir_frame_cols > 0", "Empty IR frame passed", 0xd31ed1b6);
    if (!ir_frame.ir_frame_data) failAssertion("ir_frame.ir_frame_data", 0xc43c68ea);
    // The data is one byte a pixel, rows packed: the stride is checked, never read.
    if (!(std::int64_t(ir_frame.ir_data_stride_in_bytes) >= std::int64_t(ir_frame.ir_frame_cols))) {
        failAssertion("ir_frame.ir_data_stride_in_bytes >= ir_frame.ir_frame_cols", 0x65075263);
    }
    if (timestamp_microsec == kNoTimestamp) failAssertion("timestamp_microsec != uint64_t(-1)", 0x71dd5094);
    StreamData& stream = streamData(stream_id);
    boost::lock_guard<boost::mutex> lock(stream.add_frame_mutex);
    Frame frame;
    frame.timestamp_microsec = timestamp_microsec;
    // The luma plane of an NV21 frame of the size: the wrapper refuses odd sizes.
    imaget::fromIRawImage(ir_frame.ir_frame_data, ir_frame.ir_frame_cols, ir_frame.ir_frame_rows,
                          irawimage::FORMAT_YUV_NV21, true, "LibkoraVideoWorker::addIRFrame");
    IRRecord& r = frame.ir_frame;
    r.matrix = cv::Mat(ir_frame.ir_frame_rows, ir_frame.ir_frame_cols, CV_8UC1, const_cast<void*>(ir_frame.ir_frame_data))
                   .clone();
    r.ir_frame_2_image_offset_x = ir_frame.ir_frame_2_image_offset_x;
    r.ir_frame_2_image_offset_y = ir_frame.ir_frame_2_image_offset_y;
    r.ir_frame_2_image_scale_x = ir_frame.ir_frame_2_image_scale_x;
    r.ir_frame_2_image_scale_y = ir_frame.ir_frame_2_image_scale_y;
    r.ir_horizontal_fov = ir_frame.ir_horizontal_fov;
    r.ir_vertical_fov = ir_frame.ir_vertical_fov;
    pushFrame(stream, frame, _intake);
    if (debug_log_enabled) {
        std::ostringstream dump;
        dump << "\n VideoWorker::addIRFrame --[[\n  - - - time: " << dumpTime() << "\n stream_id           : "
             << stream_id << "\n timestamp_microsec  : " << timestamp_microsec << "\n]]\n";
        writeDump(dump);
    }
}

void LibkoraVideoWorker::resetTrackerOnStream(std::int32_t stream_id) {
    checkStream(stream_id, _streams_count, "resetTrackerOnStream", 0xb60bafed);
    StreamData& stream = streamData(stream_id);
    boost::lock_guard<boost::mutex> sync(stream.sync_mutex);
    boost::lock_guard<boost::mutex> frames(stream.frames_mutex);
    stream.tracker_reset_request.store(true, std::memory_order_release);
    stream.frames_deque.clear();
    stream.images.clear();
    stream.subs.clear();
    if (debug_log_enabled) {
        std::ostringstream dump;
        dump << "\n VideoWorker::resetTrackerOnStream  --[[\n  - - - time: " << dumpTime()
             << "\n stream_id           : " << stream_id << "\n]]\n";
        writeDump(dump);
    }
}

std::int32_t LibkoraVideoWorker::resetStream(std::int32_t stream_id) {
    checkStream(stream_id, _streams_count, "resetStream", 0x0e646c7a);
    refuseOnCallbackThread("resetStream");
    if (debug_log_enabled) {
        std::ostringstream dump;
        dump << "\n VideoWorker::resetStream begin --[[\n  - - - time: " << dumpTime() << "\n stream_id    : "
             << stream_id << "\n]]\n";
        writeDump(dump);
    }
    StreamData& stream = streamData(stream_id);
    StreamTracks& t = tracks(stream_id);
    std::int32_t frame_id_threshold = 0, track_id_threshold = 0;
    std::vector<cv::Ptr<TrackedFace>> released;
    {
        boost::lock_guard<boost::mutex> add(stream.add_frame_mutex);
        boost::unique_lock<boost::mutex> gate(stream.gate_mutex);
        boost::unique_lock<boost::shared_mutex> exclusive(stream.shared_mutex);
        {
            boost::unique_lock<boost::mutex> matching_gate(matching_gate_mutex);
            boost::lock_guard<boost::mutex> matching_run(matching_run_mutex);
            boost::lock_guard<boost::mutex> sync(stream.sync_mutex);
            boost::lock_guard<boost::mutex> frames(stream.frames_mutex);
            boost::lock_guard<boost::mutex> faces(t.faces_mutex);
            frame_id_threshold = stream.next_frame_id;
            stream.frame_id_threshold = frame_id_threshold;
            stream.frames_deque.clear();
            stream.images.clear();
            stream.subs.clear();
            released.swap(t.faces);
            t.active_liveness_estimators.clear();
            t.sti_persons.clear();
            track_id_threshold = t.max_track_id + 1;
        }
        exclusive.unlock();
        gate.unlock();
    }
    dropQueuedCallbacks(stream_id, frame_id_threshold);
    if (debug_log_enabled) {
        std::ostringstream dump;
        dump << "\n VideoWorker::resetStream end --[[\n  - - - time: " << dumpTime() << "\n stream_id          : "
             << stream_id << "\n track_id_threshold : " << track_id_threshold << "\n frame_id_threshold : "
             << frame_id_threshold << "\n]]\n";
        writeDump(dump);
    }
    return track_id_threshold;
}

std::size_t LibkoraVideoWorker::activeLivenessEstimatorsCount(std::int32_t stream_id) {
    StreamData& stream = streamData(stream_id);
    boost::unique_lock<boost::mutex> gate(stream.gate_mutex);
    boost::unique_lock<boost::shared_mutex> exclusive(stream.shared_mutex);
    return tracks(stream_id).active_liveness_estimators.size();
}

void LibkoraVideoWorker::toggleProcessing(std::int32_t stream_id, std::int32_t kind) {
    QEL_ASSERT(stream_id >= 0 && stream_id < _streams_count, 0xfce24805);
    QEL_ASSERT_BARE(kind >= 1 && kind <= 6, 0x87e05853);
    StreamTracks& t = tracks(stream_id);
    std::atomic<bool>& flag =
        kind <= 2 ? t.processing_currently_enabled : kind <= 4 ? t.age_gender_enabled : t.emotions_enabled;
    flag.store(kind % 2 == 1, std::memory_order_release);
}

void LibkoraVideoWorker::setParameter(const std::string& param_name, double value) {
    if (param_name != "search_k") {
        failError("VideoWorker::setParameter runtime changing parameter '" + param_name + "' is not supported",
                  0x2f41d553);
    }
    const double sum = value + 0.5;
    const std::int32_t int_value = std::isnan(sum)             ? 0
                                   : sum >= 2147483647.0       ? 2147483647
                                   : sum < -2147483648.0       ? INT32_MIN
                                                               : static_cast<std::int32_t>(sum);
    check(int_value >= 1, "int_value >= 1", "VideoWorker::setParameter must be not less than one", 0xd86acfef);
    _search_k.store(int_value, std::memory_order_release);
}

void LibkoraVideoWorker::commonStageSteps(TrackingState& state) {
    checkedAt(_tracks, state.stream_id);
    const cv::Ptr<TrackingState>& finished = conveyorOf(state.stream_id).finished();
    if (finished) state.deleteTracks(finished->delete_track_ids);
}

qel::FaceTrackerAndSeparateLandmarksDetection& LibkoraVideoWorker::legacyTracker(std::int32_t stream_id) {
    const cv::Ptr<qel::FaceTrackerAndSeparateLandmarksDetection>& tracker = tracks(stream_id).legacy_tracker;
    QEL_ASSERT(tracker, 0xd2b19d54);
    return *tracker;
}

void LibkoraVideoWorker::libkoraDetectionStage(TrackingState& s) {
    TrackingStateLibkoratracker& state = TrackingStateLibkoratracker::checkType(s);
    StreamTracks& t = tracks(state.stream_id);
    qel::FaceTrackerAndSeparateLandmarksDetection& tracker = legacyTracker(state.stream_id);
    const StreamConveyor& conveyor = conveyorOf(state.stream_id);
    const cv::Ptr<TrackingState>& finished = conveyor.finished();
    if (finished) {
        state.deleteTracks(finished->delete_track_ids);
        for (const std::int32_t id : finished->delete_track_ids) tracker.removeFace(id);
    }
    // The points fitted on the previous frame, from the slot the tracking stage writes.
    const cv::Ptr<TrackingState>& fitted = conveyor.slots.at(static_cast<std::size_t>(_legacy.tracking_stage_index + 1));
    if (fitted) {
        const TrackingStateLibkoratracker& previous = TrackingStateLibkoratracker::checkType(*fitted);
        if (!previous.tracker_feedback.empty()) tracker.setFittedPoints(previous.tracker_feedback, 1);
    }
    if (state.reset_tracker) tracker.reset();
    state.tracked_faces = tracker.track(state.frame.image);
    state.tracked_faces_set = true;
    for (const libkoratracker::TrackedFace& face : state.tracked_faces) t.max_track_id = std::max(t.max_track_id, face.id);
}

void LibkoraVideoWorker::libkoraTrackingStage(TrackingState& s) {
    TrackingStateLibkoratracker& state = TrackingStateLibkoratracker::checkType(s);
    commonStageSteps(state);
    const qel::FaceTrackerAndSeparateLandmarksDetection& tracker = legacyTracker(state.stream_id);
    QEL_ASSERT(state.tracked_faces_set, 0x4e5f95f2);
    const std::deque<Frame>& last_frames = state.last_frames;
    std::deque<qel::FaceTrackerAndSeparateLandmarksDetection::ImagePtr> images;
    for (const Frame& frame : last_frames) images.push_back(frame.image);
    std::vector<libkoratracker::FittedPoints> feedback;
    {
        // The streams share one fitter: one that cannot fit on several threads at once fits for
        // one stream at a time.
        boost::unique_lock<boost::mutex> lock(_legacy.fit_mutex, boost::defer_lock);
        if (!_legacy.fitter->fitsConcurrently()) lock.lock();
        state.new_tracked = tracker.fitLandmarks(state.frame.image, images, state.tracked_faces, 1, feedback);
    }
    state.tracker_feedback = std::move(feedback);
    const std::vector<qel::FaceWithLandmarks>& new_tracked = state.new_tracked;
    for (std::size_t i = 0; i < new_tracked.size(); ++i) {
        if (i > 0) QEL_ASSERT(new_tracked[i].frame_delay <= new_tracked[i - 1].frame_delay, 0x16e94472);
        QEL_ASSERT(new_tracked[i].frame_delay < (int) last_frames.size(), 0x308e7810);
    }
    state.new_tracked_set = true;
    state.track_res_size = new_tracked.size();
    state.track_res_track_id.resize(new_tracked.size());
    state.track_res_frame_delay.resize(new_tracked.size());
    for (std::size_t i = 0; i < new_tracked.size(); ++i) {
        state.track_res_track_id[i] = new_tracked[i].id;
        state.track_res_frame_delay[i] = new_tracked[i].frame_delay;
    }
    state.track_res_set = true;
}

void LibkoraVideoWorker::libkoraSamplesStage(TrackingState& s) {
    TrackingStateLibkoratracker& state = TrackingStateLibkoratracker::checkType(s);
    commonStageSteps(state);
    legacyTracker(state.stream_id);
    QEL_ASSERT(state.new_tracked_set, 0x76b4c7ef);
    const std::size_t n = state.new_tracked.size();
    state.track_occluded.assign(n, true);
    state.track_sample.assign(n, RawSample());
    state.track_detector_confirmed.assign(n, 2);
    for (std::size_t i = 0; i < n; ++i) {
        const qel::FaceWithLandmarks& face = state.new_tracked[i];
        state.track_occluded[i] = face.landmarks.points.empty();
        if (state.track_occluded[i]) continue;
        const Frame& stored = state.last_frames.at(static_cast<std::size_t>(face.frame_delay));
        bool failed = false;
        // The result's angles: roll, yaw, pitch.
        RawSample sample = createRawSample(_settings.downscale_rawsamples_to_preferred_size, stored.image,
                                           face.landmarks, face.rrect, face.id, 0, failed, qel::fitter::QelKeyPoints(),
                                           sampleDegrees(face.angles[1]), sampleDegrees(face.angles[2]),
                                           sampleDegrees(face.angles[0]), 1.f, 0.f);
        state.track_sample[i] = sample;
        if (failed) {
            state.track_occluded[i] = true;
            continue;
        }
        state.track_sample[i].setFrameId(stored.frame_id);
        if (_settings.store_original_frame_in_raw_sample) state.track_sample[i].setOriginalImage(stored.image);
        const qel::fitter::QelKeyPoints keypoints = state.track_sample[i].keypoints();
        const cv::Point2d left = keypoints.getPoint(qel::fitter::QelKeyPoints::FF_LEFT_EYE);
        const cv::Point2d right = keypoints.getPoint(qel::fitter::QelKeyPoints::FF_RIGHT_EYE);
        bool confirmed = false;
        {
            boost::lock_guard<boost::mutex> lock(_legacy.check_face_mutex);
            confirmed = _legacy.detector->checkFace(state.track_sample[i].image(), cv::Point2f(left),
                                                    cv::Point2f(right), _legacy.detection_params);
        }
        state.track_detector_confirmed[i] = confirmed ? 0 : 1;
    }
    state.track_occluded_set = state.track_sample_set = state.track_detector_confirmed_set = true;
}

void LibkoraVideoWorker::fdaTrackingStage(TrackingState& s) {
    TrackingStateFDATracker& state = TrackingStateFDATracker::checkType(s);
    StreamTracks& t = tracks(state.stream_id);
    const cv::Ptr<TrackingState>& finished = conveyorOf(state.stream_id).finished();
    if (finished) {
        state.deleteTracks(finished->delete_track_ids);
        for (const std::int32_t id : finished->delete_track_ids) t.tracker->removeFace(id);
    }
    if (state.reset_tracker) t.tracker->reset();
    qel::fdatracker::Frame frame{state.frame.image, state.frame.frame_tick, state.frame.frame_id};
    const std::vector<qel::fdatracker::FaceState> faces = t.tracker->processFrame(frame);
    QEL_ASSERT(state.last_frames.size() > 0, 0xa120dbfa);
    QEL_ASSERT(state.last_frames[0].frame_id == state.frame.frame_id, 0x331e4edd);
    state.track_res_size = 0;
    state.faces.clear();
    state.track_res_track_id.clear();
    state.track_res_frame_delay.clear();
    for (const qel::fdatracker::FaceState& face : faces) {
        if (!face.good && !face.was_good) continue;
        std::int32_t delay = -1;
        for (std::size_t k = 0; k < state.last_frames.size(); ++k) {
            if (state.last_frames[k].frame_id == face.frame_id) delay = static_cast<std::int32_t>(k);
        }
        if (delay < 0) continue;
        state.faces.push_back(face);
        state.track_res_track_id.push_back(face.id);
        state.track_res_frame_delay.push_back(delay);
        ++state.track_res_size;
    }
    for (std::size_t i = 1; i < state.track_res_frame_delay.size(); ++i) {
        QEL_ASSERT(state.track_res_frame_delay[i] <= state.track_res_frame_delay[i - 1], 0xbd30bca8);
    }
    state.faces_set = true;
    state.track_res_set = true;
    for (const std::int32_t id : state.track_res_track_id) t.max_track_id = std::max(t.max_track_id, id);
}

void LibkoraVideoWorker::fdaSamplesStage(TrackingState& s) {
    TrackingStateFDATracker& state = TrackingStateFDATracker::checkType(s);
    commonStageSteps(state);
    QEL_ASSERT(state.faces_set, 0xc3e20b1e);
    QEL_ASSERT(state.track_res_set, 0x37e7c53f);
    const std::size_t n = state.track_res_size;
    state.track_occluded.assign(n, false);
    state.track_sample.assign(n, RawSample());
    state.track_detector_confirmed.assign(n, 2);
    const qel::fdatracker::FDATracker& tracker = *tracks(state.stream_id).tracker;
    for (std::size_t i = 0; i < n; ++i) {
        const qel::fdatracker::FaceState& face = state.faces[i];
        const Frame& stored = state.last_frames.at(static_cast<std::size_t>(state.track_res_frame_delay[i]));
        const qel::fitter::QelKeyPoints iris =
            tracker.iris_enabled && face.iris_shape ? face.iris_shape->getKeyPoints() : qel::fitter::QelKeyPoints();
        const qel::fitter::ShapePose& pose = face.shape->pose;
        bool failed = false;
        RawSample sample = createRawSample(_settings.downscale_rawsamples_to_preferred_size, stored.image,
                                           face.shape->getKeyPoints(), face.rect, face.id, 0, failed, iris,
                                           sampleDegrees(pose.yaw), sampleDegrees(pose.pitch),
                                           sampleDegrees(pose.roll), 1.f, face.shape->score);
        state.track_sample[i] = sample;
        if (failed) {
            state.track_occluded[i] = true;
            continue;
        }
        state.track_sample[i].setFrameId(face.frame_id);
        if (_settings.store_original_frame_in_raw_sample) state.track_sample[i].setOriginalImage(stored.image);
        state.track_detector_confirmed[i] = face.good ? 0 : 1;
    }
    state.track_occluded_set = state.track_sample_set = state.track_detector_confirmed_set = true;
}

void LibkoraVideoWorker::anglesCheckStage(TrackingState& state) {
    commonStageSteps(state);
    QEL_ASSERT(state.track_occluded_set, 0xad18445e);
    QEL_ASSERT(state.track_sample_set, 0xaa1b72fb);
    QEL_ASSERT(state.track_detector_confirmed_set, 0xd56a1ba3);
    const TrackingSettings& t = _settings;
    state.track_good_angles.assign(state.track_res_size, 2);
    for (std::size_t i = 0; i < state.track_res_size; ++i) {
        if (state.track_occluded[i]) continue;
        const RawSample::Angles angles = state.track_sample[i].angles();
        const bool inside = angles.yaw >= static_cast<double>(t.recognition_yaw_min_threshold) &&
                            angles.yaw <= static_cast<double>(t.recognition_yaw_max_threshold) &&
                            angles.pitch >= static_cast<double>(t.recognition_pitch_min_threshold) &&
                            angles.pitch <= static_cast<double>(t.recognition_pitch_max_threshold);
        state.track_good_angles[i] = inside ? 0 : 1;
    }
    state.track_good_angles_set = true;
}

void LibkoraVideoWorker::sizesCheckStage(TrackingState& state) {
    commonStageSteps(state);
    QEL_ASSERT(state.track_occluded_set, 0x782c4805);
    QEL_ASSERT(state.track_sample_set, 0x80c55214);
    const TrackingSettings& t = _settings;
    state.track_good_face_size.assign(state.track_res_size, 2);
    state.track_remove_by_face_size.assign(state.track_res_size, false);
    for (std::size_t i = 0; i < state.track_res_size; ++i) {
        if (state.track_occluded[i]) continue;
        const double size = faceSizeOf(state.track_sample[i].keypoints().getPoints2d());
        if ((t.min_tracking_face_size > 0 && size < static_cast<double>(t.min_tracking_face_size)) ||
            (t.max_tracking_face_size > 0 && size > static_cast<double>(t.max_tracking_face_size))) {
            state.track_remove_by_face_size[i] = true;
            continue;
        }
        state.track_good_face_size[i] = size < static_cast<double>(t.min_template_generation_face_size) ? 1 : 0;
    }
    state.track_sizes_set = true;
}

void LibkoraVideoWorker::activeLivenessStage(TrackingState& state) {
    commonStageSteps(state);
    if (!_enable_active_liveness) return;
    QEL_ASSERT(state.track_occluded_set, 0xad18445e);
    QEL_ASSERT(state.track_sample_set, 0xaa1b72fb);
    QEL_ASSERT(state.track_detector_confirmed_set, 0xd56a1ba3);
    state.track_active_liveness_result.assign(state.track_res_size, ActiveLivenessResult{5, 0, 0.f});
    StreamTracks& t = tracks(state.stream_id);
    for (std::size_t i = 0; i < state.track_res_size; ++i) {
        if (state.track_occluded[i]) continue;
        const RawSample sample = state.track_sample[i];
        const std::int32_t id = sample.id();
        cv::Ptr<ActiveLivenessEstimator> estimator;
        const auto known = t.active_liveness_estimators.find(id);
        if (known != t.active_liveness_estimators.end()) {
            estimator = known->second;
        } else {
            estimator = cv::makePtr<ActiveLivenessEstimator>(_active_liveness_config);
            state.new_active_liveness_estimators[id] = estimator;
        }
        const bool smile = estimator->is_check_enabled(LivenessChecks::SMILE);
        if (_emotions_threads_count < _streams_count && smile) {
            failExplained("!(_emotions_threads_count < _streams_count && estimator->is_check_enabled(LivenessChecks::SMILE))",
                          kSmileWithoutEmotions, "", 0x8694f231);
        }
        bool found = false, emotions_set = false;
        EmotionsEstimator::Emotions emotions{};
        {
            boost::lock_guard<boost::mutex> lock(t.faces_mutex);
            for (const cv::Ptr<TrackedFace>& face : t.faces) {
                if (face->track_id != id) continue;
                found = true;
                emotions_set = face->emotions_set;
                emotions = face->emotions;
            }
        }
        // A track without its record yet, or without emotions for a smile, takes no step.
        if (!found || (smile && !emotions_set)) continue;
        auto context = qel::data::context::v2::Context::createObject();
        context["raw_sample"] = sample;
        if (smile) {
            for (std::int32_t j = 0; j < emotions.count; ++j) {
                if (emotions.emotion[j] == EmotionsEstimator::EMOTION_HAPPY) context["happy"] = emotions.confidence[j];
            }
        }
        estimator->process(context);
        state.track_active_liveness_result[i] = context.at("active_liveness_result").get<ActiveLivenessResult>();
    }
    state.track_active_liveness_result_set = true;
}

std::int32_t depthLivenessVerdict(const DepthLivenessEstimator& estimator, boost::mutex& mutex, const RawSample& sample,
                                  const Frame& frame) {
    const DepthRecord& d = frame.depth_frame;
    if (d.empty()) return 3;
    DepthMap map;
    map.depth = d.matrix;
    map.depth_map_2_image_offset_x = d.depth_map_2_image_offset_x;
    map.depth_map_2_image_offset_y = d.depth_map_2_image_offset_y;
    map.depth_map_2_image_scale_x = d.depth_map_2_image_scale_x;
    map.depth_map_2_image_scale_y = d.depth_map_2_image_scale_y;
    map.horizontal_fov = d.horizontal_fov;
    map.vertical_fov = d.vertical_fov;
    map.depth_unit_in_millimeters = d.depth_unit_in_millimeters;
    boost::unique_lock<boost::mutex> lock(mutex, boost::defer_lock);
    if (!estimator.estimatesConcurrently()) lock.lock();
    return static_cast<std::int32_t>(estimator.estimateLiveness(sample, map));
}

void LibkoraVideoWorker::mapLivenessStage(
    TrackingState& state, std::vector<std::int32_t>& verdicts,
    const std::function<std::int32_t(const RawSample&, const Frame&)>& estimate) {
    verdicts.assign(state.track_res_size, 3);
    for (std::size_t i = 0; i < state.track_res_size; ++i) {
        if (state.track_occluded[i] || state.track_remove_by_face_size[i] || state.track_good_face_size[i] != 0 ||
            state.track_good_angles[i] != 0 || state.track_detector_confirmed[i] != 0) {
            continue;
        }
        // The frame of the track's result: the sample and the map belong to one moment.
        const Frame& stored = state.last_frames.at(static_cast<std::size_t>(state.track_res_frame_delay[i]));
        verdicts[i] = estimate(state.track_sample[i], stored);
    }
}

void LibkoraVideoWorker::depthLivenessStage(TrackingState& state) {
    commonStageSteps(state);
    QEL_ASSERT(state.track_occluded_set, 0xf43e47f1);
    QEL_ASSERT(state.track_sample_set, 0x227e67a0);
    QEL_ASSERT(state.track_detector_confirmed_set, 0x9f72dd77);
    QEL_ASSERT(state.track_res_set, 0x3731b9e7);
    QEL_ASSERT(state.track_good_angles_set, 0x10a90cee);
    QEL_ASSERT(state.track_sizes_set, 0x71ce3580);
    const auto& estimator = dynamic_cast<const DepthLivenessEstimator&>(*_depth_liveness_estimator);
    mapLivenessStage(state, state.track_depth_liveness_confirmed, [&](const RawSample& sample, const Frame& frame) {
        return depthLivenessVerdict(estimator, _depth_liveness_mutex, sample, frame);
    });
    state.track_depth_liveness_confirmed_set = true;
}

void LibkoraVideoWorker::irLivenessStage(TrackingState& state) {
    commonStageSteps(state);
    QEL_ASSERT(state.track_occluded_set, 0x9a02e222);
    QEL_ASSERT(state.track_sample_set, 0xc15c0aae);
    QEL_ASSERT(state.track_detector_confirmed_set, 0x2c166f07);
    QEL_ASSERT(state.track_res_set, 0x6c246e55);
    QEL_ASSERT(state.track_good_angles_set, 0x743bf707);
    QEL_ASSERT(state.track_sizes_set, 0x5b41ab3f);
    const auto& estimator = dynamic_cast<const IRLivenessEstimator&>(*_ir_liveness_estimator);
    mapLivenessStage(state, state.track_ir_liveness_confirmed, [&](const RawSample& sample, const Frame& frame) {
        if (frame.ir_frame.empty()) return 3;
        // The infrared model keeps its prepared input between its steps: one estimate at a time.
        boost::lock_guard<boost::mutex> lock(_ir_liveness_mutex);
        return static_cast<std::int32_t>(estimator.estimateLiveness(sample, frame.ir_frame.matrix));
    });
    state.track_ir_liveness_confirmed_set = true;
}

void LibkoraVideoWorker::qualityStage(TrackingState& state) {
    commonStageSteps(state);
    QEL_ASSERT(state.track_occluded_set, 0x9b631947);
    QEL_ASSERT(state.track_sample_set, 0x174e648a);
    QEL_ASSERT(state.track_detector_confirmed_set, 0x54f855dd);
    QEL_ASSERT(state.track_good_angles_set, 0xc2136e73);
    QEL_ASSERT(state.track_sizes_set, 0xcde343ab);
    const TrackingSettings& t = _settings;
    state.track_quality.assign(state.track_res_size, -1000000000.0f);
    state.track_good_light_and_blur.assign(state.track_res_size, 2);
    // The faces are scored together: the model's Gaussians are read once a frame, not once a face.
    std::vector<std::size_t> scored;
    std::vector<std::shared_ptr<imaget::ImageT>> images;
    std::vector<qel::fitter::QelKeyPoints> landmarks;
    for (std::size_t i = 0; i < state.track_res_size; ++i) {
        if (state.track_occluded[i] || state.track_detector_confirmed[i] != 0 || state.track_remove_by_face_size[i]) {
            continue;
        }
        const RawSample& sample = state.track_sample[i];
        scored.push_back(i);
        images.push_back(sample.image());
        landmarks.push_back(sample.keypoints());
    }
    if (!scored.empty()) {
        const std::vector<float> scores = _face_quality_model.score(images, landmarks);
        for (std::size_t k = 0; k < scored.size(); ++k) state.track_quality[scored[k]] = scores[k];
    }
    for (std::size_t k = 0; k < scored.size(); ++k) {
        const std::size_t i = scored[k];
        if (state.track_good_angles[i] == 0 && state.track_good_face_size[i] == 0) {
            state.track_good_light_and_blur[i] =
                isGoodLightAndBlur(images[k], landmarks[k], t.good_light_dark_threshold, t.good_light_range_threshold,
                                   false, nullptr, nullptr, nullptr, t.good_blur_threshold)
                    ? 0
                    : 1;
        }
    }
    state.track_quality_set = state.track_good_light_and_blur_set = true;
}

void LibkoraVideoWorker::onFrameTracked(const cv::Ptr<TrackingState>& finished, std::int32_t stream_id) {
    TrackingState& state = *finished;
    StreamData& stream = streamData(stream_id);
    StreamTracks& t = tracks(stream_id);
    boost::unique_lock<boost::mutex> gate(stream.gate_mutex);
    boost::shared_lock_guard<boost::shared_mutex> shared(stream.shared_mutex);
    gate.unlock();
    if (state.frame.frame_id < stream.frame_id_threshold) return;
    const TrackingSettings& cfg = _settings;
    const bool processing_enabled = t.processing_currently_enabled.load(std::memory_order_acquire);
    const std::size_t n = state.track_res_size;
    QEL_ASSERT(state.track_res_set, 0x451270dd);
    if (state.track_res_track_id.size() != n) failAssertion("track_res_track_id.size() == track_res_size", 0x84ee42b3);
    if (state.track_res_frame_delay.size() != n) {
        failAssertion("track_res_frame_delay.size() == track_res_size", 0xb593f66b);
    }
    if (!state.track_occluded_set || state.track_occluded.size() != n) {
        failAssertion("state.track_occluded_set && track_occluded.size() == track_res_size", 0x4c1bd1c7);
    }
    if (!state.track_sample_set || state.track_sample.size() != n) {
        failAssertion("state.track_sample_set && track_sample.size() == track_res_size", 0x2dd6bcb4);
    }
    if (!state.track_detector_confirmed_set || state.track_detector_confirmed.size() != n) {
        failAssertion("state.track_detector_confirmed_set && track_detector_confirmed.size() == track_res_size",
                      0x679da25f);
    }
    if (_intake.depth_data_flag &&
        (!state.track_depth_liveness_confirmed_set || state.track_depth_liveness_confirmed.size() != n)) {
        failAssertion("!depth_data_flag || (state.track_depth_liveness_confirmed_set && "
                      "track_depth_liveness_confirmed.size() == track_res_size)",
                      0x19057deb);
    }
    if (_intake.ir_data_flag && (!state.track_ir_liveness_confirmed_set || state.track_ir_liveness_confirmed.size() != n)) {
        failAssertion("!ir_data_flag || (state.track_ir_liveness_confirmed_set && "
                      "track_ir_liveness_confirmed.size() == track_res_size)",
                      0xe19f350f);
    }
    if (!state.track_good_angles_set || state.track_good_angles.size() != n) {
        failAssertion("state.track_good_angles_set && track_good_angles.size() == track_res_size", 0xb0ca0f6d);
    }
    if (!state.track_quality_set || state.track_quality.size() != n) {
        failAssertion("state.track_quality_set && track_quality.size() == track_res_size", 0xc7eb52fa);
    }
    if (!state.track_good_light_and_blur_set || state.track_good_light_and_blur.size() != n) {
        failAssertion("state.track_good_light_and_blur_set && track_good_light_and_blur.size() == track_res_size",
                      0x2bc168f1);
    }
    QEL_ASSERT(state.track_sizes_set, 0xa8a0ae3c);
    if (state.track_remove_by_face_size.size() != n) {
        failAssertion("track_remove_by_face_size.size() == track_res_size", 0x8c3f8945);
    }
    if (state.track_good_face_size.size() != n) failAssertion("track_good_face_size.size() == track_res_size", 0xffade9d8);

    // The estimators made for new tracks on this frame; of an id made on several frames in flight
    // the first kept. Tracks that ended since the state was made are not taken in.
    for (const auto& [id, estimator] : state.new_active_liveness_estimators) {
        const bool tracked = std::find(state.track_res_track_id.begin(), state.track_res_track_id.end(), id) !=
                             state.track_res_track_id.end();
        if (tracked) t.active_liveness_estimators.emplace(id, estimator);
    }

    std::vector<std::int32_t> ended;
    std::vector<TrackingCallbackSampleData> events;
    std::vector<TrackingCallbackLostSampleData> lost;
    std::vector<std::int32_t> outdated;
    // Tasks are counted in their faces when made; until they are handed over, a failure gives the
    // counts back (else the faces would stay listed for good).
    std::vector<ProcessingTask> new_tasks;
    std::size_t handed = 0;
    struct GiveBack {
        std::vector<ProcessingTask>& tasks;
        std::size_t& handed;
        ~GiveBack() {
            for (std::size_t i = handed; i < tasks.size(); ++i) --tasks[i].tracked_face->in_template_processing;
        }
    } give_back{new_tasks, handed};
    const MatchingBlock& m = _matching_block;
    const bool with_processors = _processing_threads_count >= 1;
    const bool queues_tasks = with_processors && (_matching_threads_count > 0 || (_sti_enabled && !cfg.use_legacy_sti));
    const bool legacy_final_task = with_processors && _matching_threads_count <= 0 && cfg.use_legacy_sti;
    auto queueTask = [&](const cv::Ptr<TrackedFace>& face, std::int32_t frame_id, float quality,
                         const RawSample& sample, bool best) {
        ++face->in_template_processing;
        ProcessingTask task;
        task.stream_id = stream_id;
        task.frame_id = frame_id;
        task.quality = quality;
        task.sample = sample;
        task.need_more_matches = face->need_more_matches;
        task.this_is_best_quality = task.ready = best;
        task.enough_samples = face->database_match_count + face->database_unmatch_count +
                                  face->in_template_processing + face->in_matching >=
                              m.consecutive_match_count_for_match_found_callback;
        task.tracked_face = face;
        try {
            new_tasks.push_back(std::move(task));
        } catch (...) {
            --face->in_template_processing;
            throw;
        }
    };
    // The ended ids go back to the conveyor whatever fails later in this step: without them the
    // stages would report the ended tracks again and every later frame would fail.
    struct HandBack {
        TrackingState& state;
        std::vector<std::int32_t>& ended;
        ~HandBack() {
            if (state.delete_track_ids.empty()) state.delete_track_ids = ended;
        }
    } hand_back{state, ended};
    {
        boost::lock_guard<boost::mutex> faces_lock(t.faces_mutex);
        for (const cv::Ptr<TrackedFace>& face : t.faces) {
            std::int32_t found_j = -1, found_j_frame_delay = 0;
            for (std::size_t j = 0; j < n; ++j) {
                if (state.track_res_track_id[j] != face->track_id) continue;
                if (!((found_j == -1) || (state.track_res_frame_delay[j] <= found_j_frame_delay))) {
                    failAssertion("(found_j == -1) || (track_res_frame_delay[j] <= found_j_frame_delay)", 0xaa6e5d86);
                }
                found_j = static_cast<std::int32_t>(j);
                found_j_frame_delay = state.track_res_frame_delay[j];
            }
            if (!((found_j < 0) || face->in_tracking)) failAssertion("(found_j < 0) || in_tracking", 0x86510e97);
            if (found_j < 0 && face->in_tracking) {
                face->in_tracking = false;
                ended.push_back(face->track_id);
            }
        }
        const double tick_frequency = cv::getTickFrequency();
        for (std::size_t j = 0; j < n; ++j) {
            const std::int32_t track_id = state.track_res_track_id[j];
            const std::int32_t delay = state.track_res_frame_delay[j];
            const bool occluded = state.track_occluded[j];
            const std::int32_t depth_liveness = _intake.depth_data_flag ? state.track_depth_liveness_confirmed[j] : 3;
            const std::int32_t ir_liveness = _intake.ir_data_flag ? state.track_ir_liveness_confirmed[j] : 3;
            const bool good_all = state.track_good_light_and_blur[j] == 0 && state.track_good_angles[j] == 0 &&
                                  state.track_good_face_size[j] == 0 && state.track_detector_confirmed[j] == 0 &&
                                  (!_intake.depth_data_flag || depth_liveness == 1) &&
                                  (!_intake.ir_data_flag || ir_liveness == 1);
            if (delay >= 1 && occluded) continue;
            const Frame& frame = state.last_frames.at(static_cast<std::size_t>(delay));
            cv::Ptr<TrackedFace> face;
            for (const cv::Ptr<TrackedFace>& f : t.faces) {
                if (f->track_id != track_id) continue;
                if (face) failAssertion("found_i == -1", 0xc8286a31);
                face = f;
            }
            if (!face) {
                face = cv::makePtr<TrackedFace>();
                face->track_id = track_id;
                face->first_frame_id = frame.frame_id;
                face->in_tracking = true;
                t.faces.push_back(face);
            }
            QEL_ASSERT(face->in_tracking, 0x7721f65c);
            if (occluded) continue;
            const RawSample& sample = state.track_sample[j];
            const float quality = state.track_quality[j];
            bool ended_now = false;
            auto end = [&] {
                QEL_ASSERT(delay == 0, 0x03794392);
                QEL_ASSERT(!good_all, 0xdb23a82b);
                face->in_tracking = false;
                ended.push_back(track_id);
                ended_now = true;
            };
            if (delay == 0 && state.track_remove_by_face_size[j]) {
                end();
            } else if (state.track_detector_confirmed[j] == 0) {
                face->last_confirmed_ticks = frame.frame_tick;
                face->last_confirmed_frame_id = frame.frame_id;
                face->detector_rejection_count = 0;
            } else if (delay == 0) {
                const std::int32_t before = face->detector_rejection_count++;
                if (before >= cfg.consequent_detector_rejection_count_remove_limit &&
                    (cfg.tracking_offline_work_i_e_dont_use_time ||
                     static_cast<double>(frame.frame_tick - face->last_confirmed_ticks) / tick_frequency >
                         static_cast<double>(cfg.max_detector_confirm_wait_time))) {
                    end();
                }
            }
            if (!ended_now && good_all) {
                face->last_good_sample_set = true;
                face->last_good_sample = sample;
                ++face->good_samples_count;
                if (!face->single_match_done) {
                    // With active liveness a track gives templates once its sequence passed: a best
                    // sample from before then has none to wait for.
                    const bool active_passed =
                        !_enable_active_liveness ||
                        state.track_active_liveness_result.at(j).verdict == ActiveLivenessEstimator::SEQUENCE_PASSED;
                    const bool new_best = !face->best_quality_init || quality > face->best_quality;
                    if (new_best) {
                        face->best_quality_init = true;
                        face->best_quality = quality;
                        face->best_quality_frame_id = frame.frame_id;
                        face->best_quality_sample = sample;
                        face->best_quality_face_template.reset();
                        face->best_quality_face_template_enabled = processing_enabled && active_passed;
                    }
                    const bool near_best = face->need_more_matches &&
                                           (face->best_quality - quality) < 0.2f * std::abs(face->best_quality);
                    if (queues_tasks && processing_enabled && (new_best || near_best) && active_passed) {
                        queueTask(face, frame.frame_id, quality, sample, new_best);
                    }
                }
            }
            if (face->best_quality_init || cfg.weak_tracks_in_tracking_callback) {
                TrackingCallbackSampleData event;
                event.sample = sample;
                event.quality = quality;
                event.weak = !good_all;
                event.good_light_and_blur = state.track_good_light_and_blur[j];
                event.good_angles = state.track_good_angles[j];
                event.good_face_size = state.track_good_face_size[j];
                event.detector_confirmed = state.track_detector_confirmed[j];
                event.depth_liveness_confirmed = depth_liveness;
                event.ir_liveness_confirmed = ir_liveness;
                if (_enable_active_liveness) event.active_liveness_result = state.track_active_liveness_result.at(j);
                event.age_gender = face->age_gender;
                event.age_gender_set = face->age_gender_set;
                event.emotions = face->emotions;
                event.emotions_set = face->emotions_set;
                if (cfg.delayed_samples_in_tracking_callback) {
                    events.push_back(event);
                } else {
                    std::int32_t found_k = -1;
                    for (std::size_t k = 0; k < events.size(); ++k) {
                        if (events[k].sample.id() != track_id) continue;
                        QEL_ASSERT(found_k == -1, 0xab014f79);
                        found_k = static_cast<std::int32_t>(k);
                    }
                    if (found_k >= 0) {
                        events[static_cast<std::size_t>(found_k)] = event;
                    } else {
                        events.push_back(event);
                    }
                }
            }
        }
        std::vector<cv::Ptr<TrackedFace>> kept;
        for (const cv::Ptr<TrackedFace>& face : t.faces) {
            if (legacy_final_task && !face->in_tracking && face->best_quality_init &&
                face->in_template_processing == 0 && !face->best_quality_face_template &&
                face->best_quality_face_template_enabled && !face->samples_skipped) {
                ++face->in_template_processing;
                ProcessingTask task;
                task.stream_id = stream_id;
                task.frame_id = face->best_quality_frame_id;
                task.quality = face->best_quality;
                task.sample = face->best_quality_sample;
                task.need_more_matches = task.this_is_best_quality = task.ready = true;
                task.tracked_face = face;
                new_tasks.push_back(std::move(task));
            }
            if (face->in_tracking || face->in_template_processing > 0 || face->in_matching >= 1) {
                kept.push_back(face);
                continue;
            }
            if (face->best_quality_init) {
                // A template is missing only where none was asked for: processing off at the best
                // sample, the sample cut from a full queue, or its processing failed.
                const bool expected = queues_tasks || legacy_final_task;
                if (expected && _processing_block.processing_queue_size_limit <= 0 && !face->template_failed &&
                    !(!face->best_quality_face_template_enabled == !face->best_quality_face_template)) {
                    failAssertion("(!with_processors && !face.best_quality_face_template) || "
                                  "!face.best_quality_face_template_enabled == !face.best_quality_face_template",
                                  0x1c584b18);
                }
            } else if (!cfg.weak_tracks_in_tracking_callback) {
                continue;
            }
            TrackingCallbackLostSampleData record;
            record.first_frame_id = face->first_frame_id;
            record.last_frame_id = face->last_confirmed_frame_id;
            record.best_quality = face->best_quality;
            record.best_quality_frame_id = face->best_quality_frame_id;
            record.best_quality_sample = face->best_quality_sample;
            record.best_quality_template = face->best_quality_face_template;
            record.track_id = face->track_id;
            record.sti_template = face->sti_template;
            record.sti_template_quality = face->sti_template_quality;
            lost.push_back(record);
        }
        t.faces.swap(kept);
    }
    for (const std::int32_t id : ended) t.active_liveness_estimators.erase(id);
    if (_sti_enabled) shortTimeIdentification(t, outdated, lost);
    QEL_ASSERT(state.delete_track_ids.empty(), 0x12c02953);
    state.delete_track_ids = ended;
    pushProcessingTasks(stream_id, new_tasks, ended, handed);
    queueTrackingCallback(stream_id, state.frame.frame_id, events);
    for (const std::int32_t person : outdated) queueStiPersonOutdatedCallback(stream_id, state.frame.frame_id, person);
    for (const TrackingCallbackLostSampleData& record : lost) {
        queueTrackingLostCallback(stream_id, state.frame.frame_id, record);
    }
    if (debug_log_enabled) {
        std::ostringstream dump;
        dump << "\n VideoWorker frame tracked  --[[\n  - - - time: " << dumpTime()
             << "\n stream_id                     : " << stream_id
             << "\n frame_id                      : " << state.frame.frame_id
             << "\n processing_currently_enabled  : " << (processing_enabled ? 1 : 0)
             << "\n depth_data_flag               : " << (_intake.depth_data_flag ? 1 : 0)
             << "\n ir_data_flag                  : " << (_intake.ir_data_flag ? 1 : 0) << "\n tracks:";
        for (std::size_t j = 0; j < n; ++j) {
            dump << "\n   j: " << j << "\n     track_id                  : " << state.track_res_track_id[j]
                 << "\n     frame_id                  : "
                 << state.last_frames.at(static_cast<std::size_t>(state.track_res_frame_delay[j])).frame_id
                 << "\n     occluded                  : " << (state.track_occluded[j] ? 1 : 0)
                 << "\n     quality                   : " << state.track_quality[j]
                 << "\n     detector_confirmed        : " << state.track_detector_confirmed[j]
                 << "\n     good_light_and_blur       : " << state.track_good_light_and_blur[j]
                 << "\n     good_angles               : " << state.track_good_angles[j]
                 << "\n     good_face_size            : " << state.track_good_face_size[j]
                 << "\n     remove_by_face_size       : " << (state.track_remove_by_face_size[j] ? 1 : 0)
                 << "\n     depth_liveness_confirmed  : "
                 << (_intake.depth_data_flag ? state.track_depth_liveness_confirmed[j] : -1)
                 << "\n     ir_liveness_confirmed     : "
                 << (_intake.ir_data_flag ? state.track_ir_liveness_confirmed[j] : -1);
        }
        dump << "\n delete_track_ids:";
        for (std::size_t j = 0; j < ended.size(); ++j) dump << "\n   j: " << j << " track_id : " << ended[j];
        dump << "\n tracking callbacks:";
        for (std::size_t j = 0; j < events.size(); ++j) {
            dump << "\n   j: " << j << "\n     track_id  : " << events[j].sample.id()
                 << "\n     frame_id  : " << events[j].sample.frameId() << "\n     quality   : " << events[j].quality
                 << "\n     weak      : " << (events[j].weak ? 1 : 0);
        }
        dump << "\n STI person outdated callbacks:";
        for (std::size_t j = 0; j < outdated.size(); ++j) {
            dump << "\n   j: " << j << "\n     person_id  : " << outdated[j];
        }
        dump << "\n tracking lost callbacks:";
        for (std::size_t j = 0; j < lost.size(); ++j) {
            dump << "\n   j: " << j << "\n     first_frame_id    : " << lost[j].first_frame_id
                 << "\n     last_frame_id     : " << lost[j].last_frame_id
                 << "\n     track_id          : " << lost[j].track_id
                 << "\n     sti_person_id_set : " << (lost[j].sti_person_id_set ? 1 : 0)
                 << "\n     sti_person_id     : " << lost[j].sti_person_id;
        }
        dump << "\n]]\n";
        writeDump(dump);
    }
}

std::unique_ptr<LibkoraVideoWorker> createVideoWorker(const VideoWorkerArguments& arguments) {
    check(arguments.video_worker_ini_file != nullptr, "video_worker_ini_file != __null",
          kCreating + "got NULL instead of video_worker file path", 0x55a46f96);
    check(arguments.recognizer_ini_file != nullptr, "recognizer_ini_file != __null",
          kCreating + "got NULL instead of recognizer file path", 0x6c894785);
    const std::string sdk_path = sdkPathFromIniFile(arguments.video_worker_ini_file);
    const std::string sdk_path2 = sdkPathFromIniFile(arguments.recognizer_ini_file);
    check(sdk_path == sdk_path2, "sdk_path == sdk_path2",
          kCreating + "config files are from different sdk directories", 0x9684a171);
    cv::FileStorage vw_file_storage;
    try {
        vw_file_storage.open(arguments.video_worker_ini_file, cv::FileStorage::READ);
    } catch (const cv::Exception&) {
    }
    if (!vw_file_storage.isOpened()) {
        const std::string system_text = std::strerror(errno);
        check(false, "vw_file_storage.isOpened()",
              kCreating + "ini file '" + arguments.video_worker_ini_file +
                  "' not opened. System error description: " + system_text,
              0xfdce632b);
    }
    std::string impl_name;
    const cv::FileNode name_node = vw_file_storage["video_worker_impl_name"];
    if (name_node.isString()) impl_name = static_cast<std::string>(name_node);
    ConfigWithOverrides config(&vw_file_storage, arguments.overridden_count, arguments.overridden_keys,
                               arguments.overridden_values);
    if (impl_name != "libkora_video_worker") failError(kCreating + "wrong video_worker_impl_name", 0x628918ef);
    return std::make_unique<LibkoraVideoWorker>(arguments, config, sdk_path);
}

}  // namespace murn::vultex::libkoravideoworker
