/*
 * Builds, configures and shuts down a multi-stream face video worker. A factory function opens the
 * worker's ini file, checks that it belongs to this implementation, and hands an override-aware
 * config to the constructor, which validates the thread counts, creates recognizers, liveness
 * estimators and one tracker per stream, and then assembles a conveyor of stages for each stream.
 * Settings are read in a fixed order, since later steps use fields and overrides written by
 * earlier ones. Stages are member functions bound to the worker, so conveyors and threads must be
 * gone before its members are. Shutdown therefore joins threads group by group, drops the
 * conveyors and stops the callback thread last.
 */
#include "video_worker/libkora_video_worker.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <mutex>
#include <sstream>

#include <opencv2/core/persistence.hpp>

#include "capturer/fda_tracker_factory.h"
#include "config/factory_config.h"
#include "detector/lbf/lbf_detector_loader.h"
#include "fitter/cnn_fitter.h"
#include "fitter/esr/esr_fitter.h"
#include "fitter/lbf/lbf_fitter.h"
#include "liveness/liveness_factories.h"
#include "recognizer/recognizer_factory.h"
#include "recognizer/recognizer_internals.h"
#include "utils/never_destroyed.h"
#include "utils/rassert/error.h"
#include "video_worker/worker_helpers.h"

namespace murn::vultex::libkoravideoworker {

namespace {

using qel::utils::rassert::failAssertion;
using qel::utils::rassert::failError;
using qel::utils::rassert::failExplained;

const qel::utils::NeverDestroyed<const std::string> kCreating("error creating VideoWorker: ");

// A queue limit's key: without it the worker's default bound; 0 or below, written out, no limit.
// With stable results nothing is left out, as no frame is: no limit.
std::int32_t queueLimit(const ConfigWithOverrides& config, const std::string& key, std::int32_t bound,
                        bool need_stable_results) {
    // Stable results take precedence over the key: with `processing_queue_size_limit` written as 5
    // the answer is still 0. Without them the same 5 is returned as it is, and `bound` is used
    // only when the key has no value.
    if (need_stable_results) return 0;
    return config.isEmpty(key) ? bound : config.getInt(key);
}

// One process-wide pair of components that replaces the configured fitter and detector of the
// "facetracker" tracker. A null pointer means that the component is built from the config as
// usual. The mutex guards both pointers, as one thread may set them while another creates a
// worker.
struct LegacyTestComponents {
    std::mutex mutex;
    cv::Ptr<qel::fitter::IFitter> fitter;
    cv::Ptr<qel::detector::FaceDetector> detector;
};

// The instance is a function-local static, so it is built on the first call, and the language
// makes that safe when several threads call at once. Callers must lock its mutex themselves before
// touching the pointers.
LegacyTestComponents& legacyTestComponents() {
    static const qel::utils::NeverDestroyed<LegacyTestComponents> components;
    return *components;
}

// "error creating VideoWorker: wrong value for `<key>`. It must be <requirement>"
void checkLegacyValue(bool ok, const char* expression, const std::string& key, const std::string& requirement,
                      std::uint32_t code) {
    check(ok, expression, *kCreating + "wrong value for `" + key + "`. It must be " + requirement, code);
}

}  // namespace

// Replaces both components together, so passing null for one clears it. The pointers are read once
// per worker, in createLegacyTrackers, so a worker that already exists keeps what it has and only
// workers created later see the change.
void legacy_testing::useComponents(cv::Ptr<qel::fitter::IFitter> fitter,
                                   cv::Ptr<qel::detector::FaceDetector> detector) {
    LegacyTestComponents& components = legacyTestComponents();
    std::lock_guard<std::mutex> lock(components.mutex);
    components.fitter = std::move(fitter);
    components.detector = std::move(detector);
}

// Runs in dependency order: argument checks, per-stream storage, estimators and recognizers,
// settings, trackers, and only then threads and conveyors. The config is used only while this
// constructor runs. A failed check throws the creation away, so the checks on arguments stand
// before anything expensive is built.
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
    check(streams_count > 0, "streams_count > 0", *kCreating + "`streams_count` must be greater than 0", 0xbfc72820);
    // Zero is a legal count here and for the three kinds of threads below; only a negative count
    // is refused. The two combined checks further down limit which zeros can go together.
    check(processing_threads_count >= 0, "processing_threads_count >= 0",
          *kCreating + "`processing_threads_count` must be at least 0", 0xe8b6acfc);
    check(matching_threads_count >= 0, "matching_threads_count >= 0",
          *kCreating + "`matching_threads_count` must be at least 0", 0xbaf669fd);
    check(age_gender_threads_count >= 0, "age_gender_threads_count >= 0",
          *kCreating + "`age_gender_threads_count` must be at least 0", 0xacb34d5f);
    check(emotions_threads_count >= 0, "emotions_threads_count >= 0",
          *kCreating + "`emotions_threads_count` must be at least 0", 0x821b4c97);
    // Reads as "matching implies processing": 0 matching and 0 processing threads pass, 1 matching
    // and 1 processing pass, 1 matching and 0 processing are refused. Recognizers, the matching
    // one included, are created only when there are processing threads.
    check(matching_threads_count == 0 || processing_threads_count > 0,
          "matching_threads_count == 0 || processing_threads_count > 0",
          "matching requires at least 1 processing thread", 0x17904f29);
    check(processing_threads_count > 0 || !short_time_identification_enabled,
          "processing_threads_count > 0 || !short_time_identification_enabled",
          "short time identification requires at least 1 processing thread", 0x67b441a6);
    // Both lists get one entry per stream before anything indexes them, since the tracker creation
    // below writes into `_tracks[s]`. The entries are held by pointer, so a reference to one stays
    // valid when the list grows.
    for (std::int32_t s = 0; s < _streams_count; ++s) {
        _streams.push_back(std::make_unique<StreamData>());
        _tracks.push_back(std::make_unique<StreamTracks>());
    }
    createEstimators(config, sdk_path);
    _sti_enabled = short_time_identification_enabled;
    _sti_distance_threshold = arguments.short_time_identification_distance_threshold;
    _sti_outdate_time_seconds = arguments.short_time_identification_outdate_time_seconds;
    // Without processing threads there is no recognizer at all: getMethodName then returns an
    // empty string and copyTemplate fails its assertion.
    if (_processing_threads_count >= 1) createRecognizers(arguments, config);

    // Must come before the trackers are created. It fills `_settings` and
    // `_intake.max_frame_delay_store`, which createLegacyTrackers reads, and for stable results it
    // adds overrides that change what later config reads return.
    readConfiguration(arguments, config);

    // Steps that need components this version does not build are refused where they are built.
    if (config.getInt("enable_liveness_2d") != 0) {
        // The thread count is checked before the config file name, so a worker without matching is
        // refused for that reason even if the file name is empty too.
        check(_matching_threads_count > 0, "_matching_threads_count > 0", "2d liveness work only with matching",
              0x55b3aa22);
        check(!config.getString("liveness_2d_config").empty(), "!liveness_2d_config.empty()",
              *kCreating + "liveness_2d config not specified", 0xe383ce47);
        const std::string file = sdk_path + "/" + config.getString("liveness_2d_config");
        // The override arrays are owned by this local object, and the factory gets raw pointers
        // into them, so it has to stay alive until the call returns.
        const ConfigOverrides overrides = config.getOverrides("liveness_2d.");
        _liveness_2d_estimator =
            createLiveness2DEstimator(file.c_str(), overrides.count(), overrides.keys.data(), overrides.values.data());
        _enable_liveness_2d = true;
    }
    const std::string face_quality_model = config.getString("face_quality_model");
    // The face quality model is required for every worker, whatever optional features are switched
    // on.
    check(!face_quality_model.empty(), "!face_quality_model.empty()", *kCreating + "face_quality_model not specified",
          0x4af7f0bc);
    {
        // The configured value is joined to `sdk_path` with no separator between them, while the
        // liveness config files get a "/" added.
        const std::string path = sdk_path + face_quality_model;
        std::ifstream file(path, std::ios::binary);
        QEL_ASSERT_FILE_OPEN(file.is_open() && file.good(), 0x3c3a23b8, path, "");
        _face_quality_model.load(file);
    }
    const std::string tracker_type = config.getString("tracker_type");
    // Only these two exact names are accepted, so after this check anything that is not
    // "facetracker" is known to be "fdatracker" and a single flag can carry the choice.
    if (tracker_type != "fdatracker" && tracker_type != "facetracker") {
        failError(*kCreating + "invalid tracker_type", 0x71777748);
    }
    const bool legacy = tracker_type == "facetracker";
    if (legacy) {
        createLegacyTrackers(config, sdk_path);
    } else {
        // Each stream gets a tracker of its own, and `legacy_tracker` stays empty in this mode. In
        // the other mode it is the reverse, which is why shutdown tests both pointers.
        for (std::int32_t s = 0; s < _streams_count; ++s) {
            _tracks[s]->tracker = qel::fdatracker::createFDATracker(config, sdk_path, false);
        }
    }
    createMapLivenessEstimators(config, sdk_path);
    readActiveLivenessConfig(config, sdk_path);
    // Can be checked only after createMapLivenessEstimators has read both flags. Each kind of map
    // alone is allowed, as is neither. The two also share one timestamp threshold field in
    // `_intake`.
    check(!_intake.depth_data_flag || !_intake.ir_data_flag,
          "!_tracking_block.depth_data_flag || !_tracking_block.ir_data_flag",
          "Simultaneous work with an IR and depth is not provided", 0x1cbfd720);
    // Set before the conveyors are created further down, because they receive the worker and may
    // start taking frames into account from then on.
    _intake.max_frames_queue_size = config.getInt("max_frames_queue_size");

    using Stage = void (LibkoraVideoWorker::*)(TrackingState&);
    // Turns a pointer to a member function into a callable stage. The result captures `this` and
    // the member pointer by value, so it outlives this helper but not the worker itself.
    auto bind = [this](Stage stage) { return StageFunction([this, stage](TrackingState& s) { (this->*stage)(s); }); };
    // Checks that every configuration runs on the samples. Depth or IR liveness is appended when
    // its flag is set; at most one of them can be, given the check above.
    std::vector<StageFunction> judgements = {bind(&LibkoraVideoWorker::anglesCheckStage),
                                             bind(&LibkoraVideoWorker::sizesCheckStage),
                                             bind(&LibkoraVideoWorker::activeLivenessStage)};
    if (_intake.depth_data_flag) judgements.push_back(bind(&LibkoraVideoWorker::depthLivenessStage));
    if (_intake.ir_data_flag) judgements.push_back(bind(&LibkoraVideoWorker::irLivenessStage));
    // The outer list holds the steps of the conveyor in order, the inner lists the functions that
    // belong to one step. The number of steps, not of functions, becomes the conveyor size.
    std::vector<std::vector<StageFunction>> stages;
    if (legacy) {
        stages = {{bind(&LibkoraVideoWorker::libkoraDetectionStage)},
                  {bind(&LibkoraVideoWorker::libkoraTrackingStage)},
                  {bind(&LibkoraVideoWorker::libkoraSamplesStage)},
                  {bind(&LibkoraVideoWorker::qualityStage)}};
        // The judgements join the step that creates the samples, index 2 here and index 1 in the
        // other branch. With depth on, that step holds 1 + 4 = 5 functions while the conveyor
        // still has 4 steps.
        stages[2].insert(stages[2].end(), judgements.begin(), judgements.end());
        QEL_ASSERT(stages.size() == 4, 0x3d659216);
    } else {
        // One step shorter than the other layout, because detection and tracking are a single
        // stage here. The sample step therefore moves to index 1, and the insert below must follow
        // if the steps change.
        stages = {{bind(&LibkoraVideoWorker::fdaTrackingStage)},
                  {bind(&LibkoraVideoWorker::fdaSamplesStage)},
                  {bind(&LibkoraVideoWorker::qualityStage)}};
        stages[1].insert(stages[1].end(), judgements.begin(), judgements.end());
        QEL_ASSERT(stages.size() == 3, 0xba3547be);
    }
    // Needs its full size, one zero per stream, before the first processing thread starts, since
    // resizing the list under running threads would be a data race.
    _processing_block.last_taken_ticks.assign(static_cast<std::size_t>(_streams_count), 0);
    // The flag is cleared before any thread is started, so that no new thread can read a stop
    // request.
    _processing_threads.stop.store(false, std::memory_order_release);
    // Each thread gets its own index `i`, captured by value because the loop variable changes.
    // There are as many recognizers for processing as threads, so the indices 0 to count - 1 fit
    // that list too.
    for (std::int32_t i = 0; i < _processing_threads_count; ++i) {
        _processing_threads.threads.emplace_back([this, i] { processingThreadFunc(i); });
    }
    // Recorded before the first conveyor exists, so that code reached from a conveyor finds the
    // final value: 4 with the legacy tracker, 3 with the other one.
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

// Sets the depth and IR flags in `_intake` and, for each flag that is on, builds the estimator and
// reads the limits for matching maps to frames. A flag that is off leaves its estimator and limits
// untouched. The constructor relies on these flags afterwards to choose the stages.
void LibkoraVideoWorker::createMapLivenessEstimators(ConfigWithOverrides& config, const std::string& sdk_path) {
    auto file = [&](const char* key) { return sdk_path + "/" + config.getString(key); };
    _intake.depth_data_flag = config.getInt("depth_data_flag") != 0;
    if (_intake.depth_data_flag) {
        check(!config.getString("depth_liveness_config").empty(), "!depth_liveness_config.empty()",
              *kCreating + "depth_liveness_config not specified", 0x6c2b8ae6);
        const ConfigOverrides overrides = config.getOverrides("depth_liveness.");
        // The path comes from a temporary string. It lives until the end of this full expression,
        // so the pointer from c_str() is valid for the whole call but must not be stored here for
        // later.
        _depth_liveness_estimator = createDepthLivenessEstimator(
            file("depth_liveness_config").c_str(), overrides.count(), overrides.keys.data(), overrides.values.data());
        // The factory returns a more general type. The cast gives null for any other concrete
        // estimator, so a mismatch stops creation here and not later in a stage.
        QEL_ASSERT(dynamic_cast<DepthLivenessEstimator*>(_depth_liveness_estimator.get()), 0x3f1e9a07);
        _intake.timestamp_distance_threshold_in_microsecs = config.getInt("timestamp_distance_threshold_in_microsecs");
        _intake.max_frames_number_to_synch_depth = config.getInt("max_frames_number_to_synch_depth");
    }
    _intake.ir_data_flag = config.getInt("ir_data_flag") != 0;
    if (_intake.ir_data_flag) {
        check(!config.getString("ir_liveness_config").empty(), "!ir_liveness_config.empty()",
              *kCreating + "IR_liveness_config not specified", 0xa411e2e8);
        const ConfigOverrides overrides = config.getOverrides("ir_liveness.");
        _ir_liveness_estimator = createIRLivenessEstimator(file("ir_liveness_config").c_str(), overrides.count(),
                                                           overrides.keys.data(), overrides.values.data());
        QEL_ASSERT(dynamic_cast<IRLivenessEstimator*>(_ir_liveness_estimator.get()), 0x5b0c47d2);
        // The same field and the same key as for depth. As the constructor refuses both flags
        // together, only one kind of map ends up using it.
        _intake.timestamp_distance_threshold_in_microsecs = config.getInt("timestamp_distance_threshold_in_microsecs");
        _intake.max_frames_number_to_synch_ir = config.getInt("max_frames_number_to_synch_ir");
    }
}

// Does nothing when active liveness is off. Otherwise it prepares a context that is kept in the
// worker, and raises the enabling flag only after every check has passed.
void LibkoraVideoWorker::readActiveLivenessConfig(ConfigWithOverrides& config, const std::string& sdk_path) {
    if (config.getInt("enable_active_liveness") == 0) return;
    check(!config.getString("active_liveness_estimator_config").empty(), "!active_liveness_estimator_config.empty()",
          *kCreating + "active_liveness_estimator_config not specified", 0xb20f3f99);
    const ConfigOverrides overrides = config.getOverrides("active_liveness.");
    _active_liveness_config = ActiveLivenessEstimator::contextFromIni(
        sdk_path + "/" + config.getString("active_liveness_estimator_config"), overrides.count(),
        overrides.keys.data(), overrides.values.data());
    // The SDK path and the base angle come from the worker, not from the estimator's ini, so they
    // are added after the ini and its overrides have been loaded.
    _active_liveness_config["sdk_path"] = sdk_path;
    _active_liveness_config["base_angle"] = config.getInt("base_angle");
    // A smile check needs every stream's emotions: without them each frame with a face would fail,
    // so the worker is refused here (the stage keeps its own check).
    const ActiveLivenessEstimator estimator(_active_liveness_config);
    // The estimator above exists only to answer this question about the finished context and is
    // dropped on return. With 4 streams, 3 emotions threads are refused if the smile check is on
    // and 4 are accepted; without a smile check the thread count does not matter.
    if (_emotions_threads_count < _streams_count && estimator.is_check_enabled(LivenessChecks::SMILE)) {
        failExplained("!(_emotions_threads_count < _streams_count && estimator->is_check_enabled(LivenessChecks::SMILE))",
                      kSmileWithoutEmotions, "", 0x8694f231);
    }
    _enable_active_liveness = true;
}

// Creates three groups from the same ini and overrides, differing only in flags: a general one,
// one per processing thread, and one for matching. The general one serves getMethodName,
// copyTemplate and the distance function.
void LibkoraVideoWorker::createRecognizers(const VideoWorkerArguments& a, ConfigWithOverrides& config) {
    // Only the exact value 1 switches this on, whereas other flags in the config accept any
    // non-zero value.
    const bool less_memory = config.getInt("recognizer_processing_less_memory_consumption") == 1;
    // The memory option is passed only together with `processing`, so the general and the matching
    // recognizer are created without it whatever the config says.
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
    // The general recognizer's method name is the reference for all others. They must agree
    // because `_distance`, taken from this one recognizer below, stands for the whole worker.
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

// Builds the fitter and detector that all streams share, validates the detection settings and then
// creates one tracker per stream. readConfiguration must have run before, as the offline flag and
// the frame delay limit come from it.
void LibkoraVideoWorker::createLegacyTrackers(ConfigWithOverrides& config, const std::string& sdk_path) {
    LegacyComponents& common = _legacy;
    const std::string esr_file = config.getString("esr_file");
    const std::string lbf_fitter_file = config.getString("lbf_fitter_file");
    const std::string fda_file = config.getString("fda_file");
    const std::string mesh_file = config.getString("mesh_file");
    // Counts the fitter files that are set and demands exactly one. Setting both `fda_file` and
    // `mesh_file` gives 2 and is refused, as is setting none, which gives 0. The rule holds even
    // if a test fitter is about to replace the configured one.
    check((mesh_file.empty() ? 0 : 1) + (fda_file.empty() ? 0 : 1) + (esr_file.empty() ? 0 : 1) +
                  (lbf_fitter_file.empty() ? 0 : 1) ==
              1,
          "(mesh_file.empty() ? 0 : 1) + (fda_file.empty() ? 0 : 1) + (esr_file.empty() ? 0 : 1) + "
          "(lbf_fitter_file.empty() ? 0 : 1) == 1",
          *kCreating + "incorrect fitter file", 0x9d8f411f);
    cv::Ptr<qel::detector::FaceDetector> test_detector;
    {
        // The lock covers only the copying of the two pointers. Loading models happens after it is
        // released, so other threads that create workers are not held up.
        LegacyTestComponents& components = legacyTestComponents();
        std::lock_guard<std::mutex> lock(components.mutex);
        common.fitter = components.fitter;
        test_detector = components.detector;
    }
    // A test fitter wins over the files; otherwise the one file that is set decides the type.
    if (!common.fitter) {
        if (!fda_file.empty()) {
            common.fitter = cv::makePtr<qel::fitter::CNNFitter>(qel::fitter::FITTER_ID_FDA, sdk_path + fda_file, false,
                                                                false);
        } else if (!esr_file.empty()) {
            common.fitter = cv::makePtr<qel::fitter::EsrFitter>(sdk_path + esr_file);
        } else if (!lbf_fitter_file.empty()) {
            common.fitter = cv::makePtr<qel::fitter::LbfFitter>(sdk_path + lbf_fitter_file);
        } else {
            // Reached only when `mesh_file` is the one that is set, thanks to the count above.
            // Only this kind of fitter takes the mobile GPU option from the config.
            const bool use_mobile_gpu = config.getInt("fitter_use_mobile_gpu") != 0;
            common.fitter = cv::makePtr<qel::fitter::CNNFitter>(qel::fitter::FITTER_ID_MESH, sdk_path + mesh_file,
                                                                false, use_mobile_gpu);
        }
    }
    QEL_ASSERT(common.fitter, 0xb7bcc04e);
    const std::string lbf_detector_file = config.getString("lbf_detector_file");
    // Required even when a test detector is in place and the file is never loaded.
    check(!lbf_detector_file.empty(), "!lbf_detector_file.empty()", *kCreating + "lbf_detector_file not specified",
          0x72d7c990);
    if (test_detector) {
        common.detector = test_detector;
    } else {
        auto loader = std::make_shared<qel::detector::LbfDetectorShare>(sdk_path + lbf_detector_file);
        common.detector = loader->get();
        // The loader is kept beside the detector it produced, so it lives as long as these shared
        // components do.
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
    // Strictly greater: with `min_size` 50 a `max_size` of 50 is refused and 51 is accepted.
    // `min_size` was checked to be positive just before, so `max_size` is positive as well.
    checkLegacyValue(max_size > min_size, "max_size > min_size", "max_size", "greater than min_size", 0xbd0ae5d1);
    checkLegacyValue(min_detection_period >= 0, "min_detection_period >= 0", "min_detection_period", "at least 0",
                     0x08b95463);
    // Zero is accepted for both dimensions, for the detection period and for the occlusion limits;
    // only negative values are refused.
    checkLegacyValue(max_processed_size.width >= 0, "max_processed_size.width >= 0", "max_processed_width",
                     "at least 0", 0xf2564e17);
    checkLegacyValue(max_processed_size.height >= 0, "max_processed_size.height >= 0", "max_processed_height",
                     "at least 0", 0x9dd9fcb9);
    checkLegacyValue(max_occlusion_time_wait >= 0, "max_occlusion_time_wait >= 0", "max_occlusion_time_wait",
                     "at least 0", 0xbd71bdf9);
    checkLegacyValue(max_occlusion_count_wait >= 0, "max_occlusion_count_wait >= 0", "max_occlusion_count_wait",
                     "at least 0", 0xc84448df);
    qel::detector::DetectionParams& detection = common.detection_params;
    // The config gives one number per limit, which is used for both width and height, so the
    // search window is square.
    detection.min_size = cv::Size(min_size, min_size);
    detection.max_size = cv::Size(max_size, max_size);
    detection.min_neighbors = min_neighbors;
    const double lbf_threshold = config.getDouble("lbf_threshold");
    // This and the next two settings are optional. A value outside the tested range is not an
    // error but leaves the default of DetectionParams, so a `scale_factor` of 1.0 changes nothing
    // while 1.1 is applied.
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
    // Heads may shrink to three quarters of the smallest detectable size. The cast cuts off the
    // fraction: a `min_size` of 100 gives 75, and 50 gives 37.5 and so 37.
    params.minHeadSize = static_cast<std::int32_t>(static_cast<double>(min_size) * 0.75);
    params.offlineWork = _settings.tracking_offline_work_i_e_dont_use_time;
    // Offline work does not use time, so occlusion is then limited by a count and otherwise by a
    // duration. The limit that is not chosen keeps the default of TrackerParams, and its config
    // value has no effect beyond the range check.
    if (params.offlineWork) {
        params.maxOcclusionCountWait = max_occlusion_count_wait;
    } else {
        params.maxOcclusionTimeWait = max_occlusion_time_wait;
    }
    // The trackers are separate, but every one holds the same fitter and, through `params`, the
    // same detector.
    for (std::int32_t s = 0; s < _streams_count; ++s) {
        _tracks[s]->legacy_tracker = cv::makePtr<qel::FaceTrackerAndSeparateLandmarksDetection>(
            common.fitter, params, max_processed_size, _intake.max_frame_delay_store);
    }
}

// Raises the stop flag first, since a join would otherwise wait for threads that have no reason to
// end. Threads that were joined are removed from the list; those for which join returned false
// stay, so a later call can try them again.
void LibkoraVideoWorker::Threads::stopAll(util::ThreadJoins& joins) {
    stop.store(true, std::memory_order_release);
    threads.erase(std::remove_if(threads.begin(), threads.end(), [&](boost::thread& t) { return joins.join(t); }),
                  threads.end());
}

// Copies settings into the worker's blocks, checking ranges on the way, and may add overrides to
// the config. It reads `_matching_threads_count`, which the initializer list has already set.
void LibkoraVideoWorker::readConfiguration(const VideoWorkerArguments& arguments, ConfigWithOverrides& config) {
    TrackingSettings& t = _settings;
    const bool need_stable_results = config.getInt("need_stable_results") != 0;
    _intake.need_stable_results = need_stable_results;
    setNeedStableResults(need_stable_results);
    if (need_stable_results) {
        // These overrides have to be added before the keys are read, here for the offline flag and
        // in createLegacyTrackers for the period. A `max_detection_period` of 30 in the file then
        // reads as 1.
        config.addOverride("tracking_offline_work_i_e_dont_use_time", 1.0);
        config.addOverride("max_detection_period", 1.0);
    }
    MatchingBlock& m = _matching_block;
    m.report_all_search_results = config.getInt("report_all_search_results") != 0;
    const std::int32_t consecutive = config.getInt("consecutive_match_count_for_match_found_callback");
    check(consecutive > 0, "_matching_block.consecutive_match_count_for_match_found_callback > 0",
          *kCreating + "wrong consecutive_match_count_for_match_found_callback", 0x7ab2d2df);
    m.consecutive_match_count_for_match_found_callback = consecutive;
    t.downscale_rawsamples_to_preferred_size = config.getInt("downscale_rawsamples_to_preferred_size") != 0;
    t.recognition_yaw_min_threshold = static_cast<float>(config.getDouble("recognition_yaw_min_threshold"));
    t.recognition_yaw_max_threshold = static_cast<float>(config.getDouble("recognition_yaw_max_threshold"));
    t.recognition_pitch_min_threshold = static_cast<float>(config.getDouble("recognition_pitch_min_threshold"));
    t.recognition_pitch_max_threshold = static_cast<float>(config.getDouble("recognition_pitch_max_threshold"));
    // Each range must be non-empty, so equal bounds are refused too: yaw from -30 to 30 passes, 30
    // to 30 does not.
    check(t.recognition_yaw_min_threshold < t.recognition_yaw_max_threshold &&
              t.recognition_pitch_min_threshold < t.recognition_pitch_max_threshold,
          "_tracking_block.recognition_yaw_min_threshold < _tracking_block.recognition_yaw_max_threshold && "
          "_tracking_block.recognition_pitch_min_threshold < _tracking_block.recognition_pitch_max_threshold",
          *kCreating + "wrong angles thresholds", 0x71da21a0);
    t.min_template_generation_face_size = static_cast<float>(config.getDouble("min_template_generation_face_size"));
    t.min_tracking_face_size = static_cast<float>(config.getDouble("min_tracking_face_size"));
    t.max_tracking_face_size = static_cast<float>(config.getDouble("max_tracking_face_size"));
    t.consequent_detector_rejection_count_remove_limit =
        config.getInt("consequent_detector_rejection_count_remove_limit");
    check(t.consequent_detector_rejection_count_remove_limit > 0,
          "_tracking_block.consequent_detector_rejection_count_remove_limit > 0",
          *kCreating + "wrong consequent_detector_rejection_count_remove_limit", 0x14994b98);
    t.max_detector_confirm_wait_time = static_cast<float>(config.getDouble("max_detector_confirm_wait_time"));
    // Read only now, after the possible override above, so stable results always mean offline
    // work.
    t.tracking_offline_work_i_e_dont_use_time = config.getInt("tracking_offline_work_i_e_dont_use_time") != 0;
    check(t.max_detector_confirm_wait_time > 0, "_tracking_block.max_detector_confirm_wait_time > 0",
          *kCreating + "wrong max_detector_confirm_wait_time", 0xb7cbddf0);
    _intake.max_frame_delay_store = config.getInt("max_frame_delay_store");
    check(_intake.max_frame_delay_store >= 0, "_tracking_block.max_frame_delay_store >= 0",
          *kCreating + "wrong max_frame_delay_store", 0x14116cc0);
    t.good_light_dark_threshold = config.getInt("good_light_dark_threshold");
    check(t.good_light_dark_threshold > 0, "_tracking_block.good_light_dark_threshold > 0",
          *kCreating + "wrong good_light_dark_threshold", 0x1e11e479);
    t.good_light_range_threshold = config.getInt("good_light_range_threshold");
    check(t.good_light_range_threshold > 0, "_tracking_block.good_light_range_threshold > 0",
          *kCreating + "wrong good_light_range_threshold", 0x4fec6be4);
    t.good_blur_threshold = static_cast<float>(config.getDouble("good_blur_threshold"));
    check(t.good_blur_threshold > 0, "_tracking_block.good_blur_threshold > 0",
          *kCreating + "wrong good_blur_threshold", 0x337d05e5);
    const bool single_match_mode = config.getInt("single_match_mode") != 0;
    // Single match mode needs a matching thread; without the mode any thread count passes.
    check(_matching_threads_count > 0 || !single_match_mode,
          "(_matching_threads_count > 0) || !_matching_block.single_match_mode",
          *kCreating + "single_match_mode can't be enabled without matching", 0xa7287b68);
    m.single_match_mode = single_match_mode;
    m.not_found_match_found_callback = config.getInt("not_found_match_found_callback") != 0;
    t.delayed_samples_in_tracking_callback = config.getInt("delayed_samples_in_tracking_callback") != 0;
    t.weak_tracks_in_tracking_callback = config.getInt("weak_tracks_in_tracking_callback") != 0;
    t.store_original_frame_in_raw_sample = config.getInt("store_original_frame_in_raw_sample") != 0;
    t.use_legacy_sti = config.getInt("use_legacy_sti") != 0;
    const std::int32_t search_k = config.getInt("search_k");
    check(search_k > 0, "_matching_block.search_k > 0", *kCreating + "wrong search_k", 0x207a40f0);
    // Stored atomically with release order, unlike the plain fields around it, so it can be read
    // by another thread without a lock.
    _search_k.store(search_k, std::memory_order_release);
    m.matching_queue_size_limit = queueLimit(config, "matching_queue_size_limit", kDefaultMatchingQueueSizeLimit,
                                             _intake.need_stable_results);
    _processing_block.processing_queue_size_limit = queueLimit(
        config, "processing_queue_size_limit", kDefaultProcessingQueueSizeLimit, _intake.need_stable_results);
    m.squeeze_match_found_callback_groups = config.getInt("squeeze_match_found_callback_groups") != 0;
    debug_log_enabled = config.getInt("debug_log_enabled") != 0;
    // The environment variable is asked only when the config leaves logging off, so it can switch
    // logging on but never off. getenv returns null for an unset variable, hence the test before
    // the string is built, and only the exact text "1" counts.
    if (!debug_log_enabled) {
        const char* variable = std::getenv("ORVANE_VIDEOWORKER_DEBUG_LOG_ENABLED");
        debug_log_enabled = variable && std::string(variable) == "1";
    }
    // Comes last so that the dump sees the overrides added for stable results, and the values it
    // prints are the ones in effect.
    if (debug_log_enabled) writeCreationDump(arguments, config);
}

// Collects the creation arguments and a fixed list of config values in one text and writes it with
// a single call. Values are read again from the config, not taken from the worker's fields, so a
// queue limit appears as configured and not as queueLimit resolved it.
void LibkoraVideoWorker::writeCreationDump(const VideoWorkerArguments& a, const ConfigWithOverrides& config) const {
    std::ostringstream dump;
    dump << "\n\n\n VideoWorker::VideoWorker created, debug log enabled --[[\n  - - - time: " << dumpTime();
    // The width set by setw applies only to the next output, so it is set again for every label,
    // while `left` stays in force. Labels shorter than 67 characters are padded so that the values
    // line up.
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
    // Each key is paired with the getter it needs: integer, floating point or string. A key added
    // here must use the kind with which the worker reads it elsewhere.
    static constexpr std::pair<const char*, Kind> keys[] = {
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
    // Exactly one of the three tests holds for each entry, so every label is followed by one
    // value.
    for (const auto& [key, kind] : keys) {
        label(std::string("  config: ") + key);
        if (kind == I) dump << config.getInt(key);
        if (kind == D) dump << config.getDouble(key);
        if (kind == S) dump << config.getString(key);
    }
    dump << "\n]]\n";
    writeDump(dump);
}

// Joins the worker threads first, then destroys the conveyors, then stops the callback thread. The
// recognizers and trackers are members and are destroyed only after this body ends, when no thread
// uses them any more.
LibkoraVideoWorker::~LibkoraVideoWorker() {
    util::ThreadJoins unbounded;
    stopWorkerThreads(unbounded);
    // Every conveyor's threads are joined before the list of conveyors changes: their stages read it.
    while (!_stream_conveyors.empty()) _stream_conveyors.pop_back();
    // Last the callback thread: its deliveries copy templates with this worker's recognizer.
    stopCallbackThread();
}

// Stops the estimator and processing threads, then the conveyors, the trackers' detection and
// finally matching. All joins go through one shared object, so a thread left running in an early
// group is still known when the trackers are reached.
void LibkoraVideoWorker::stopWorkerThreads(util::ThreadJoins& joins) {
    _age_gender_threads.stopAll(joins);
    _emotions_threads.stopAll(joins);
    _processing_threads.stopAll(joins);
    for (const auto& conveyor : _stream_conveyors) conveyor->stop(joins);
    // Only the stages used the trackers: a stage still running keeps its tracker's detector going.
    for (const auto& t : _tracks) {
        // Tested again for every tracker, because ending one tracker's detection uses the same
        // object and may itself leave a thread behind.
        if (joins.leftAny()) break;
        // Only one of the two pointers is set, depending on the tracker type, and both may be
        // empty.
        if (t->tracker) t->tracker->endDetection(joins);
        if (t->legacy_tracker) t->legacy_tracker->endDetection(joins);
    }
    _matching_thread.stopAll(joins);
}

StreamData& LibkoraVideoWorker::streamData(std::int32_t stream_id) { return *checkedAt(_streams, stream_id); }

LibkoraVideoWorker::StreamTracks& LibkoraVideoWorker::tracks(std::int32_t stream_id) {
    return *checkedAt(_tracks, stream_id);
}

StreamConveyor& LibkoraVideoWorker::conveyorOf(std::int32_t stream_id) const {
    // The range is that of the conveyor list, not of `_streams_count`. The two differ while the
    // constructor is still adding conveyors and while the destructor removes them.
    QEL_ASSERT(stream_id >= 0 && stream_id < static_cast<std::int32_t>(_stream_conveyors.size()), 0x41874803);
    return *_stream_conveyors[static_cast<std::size_t>(stream_id)];
}

std::string LibkoraVideoWorker::getMethodName() const {
    if (_free_recognizer) return RecognizerInternals::methodName(*_free_recognizer);
    // Reached only without a general recognizer, which is legal only for a worker with no
    // processing threads; the empty name is the answer in that case.
    QEL_ASSERT(_free_recognizer || _processing_threads_count == 0, 0x866e609f);
    return "";
}

Template* LibkoraVideoWorker::copyTemplate(const Template& templ) const {
    QEL_ASSERT(_processing_threads_count > 0, 0x13c00e13);
    QEL_ASSERT(_free_recognizer, 0xcc83b8aa);
    // Ownership passes to the caller: release() gives up the smart pointer, so the caller has to
    // delete the copy.
    return _free_recognizer->copyTemplate(&templ).release();
}

std::int32_t LibkoraVideoWorker::getTrackingConveyorSize(std::int32_t stream_id) const {
    // The stream id is checked first so that a wrong one is reported under this method's name,
    // before conveyorOf applies its own assertion.
    checkStream(stream_id, _streams_count, "getTrackingConveyorSize", 0xe53607c2);
    return conveyorOf(stream_id).size();
}

// Validates the two paths, opens the worker's ini file and checks the implementation name before
// constructing the worker. The caller owns the result; any failed check ends creation with an
// error instead of returning null.
std::unique_ptr<LibkoraVideoWorker> createVideoWorker(const VideoWorkerArguments& arguments) {
    // Both paths are checked before they are used, since they are next passed on to derive
    // directories and joined into messages, where a null pointer would be undefined behaviour.
    check(arguments.video_worker_ini_file != nullptr, "video_worker_ini_file != __null",
          *kCreating + "got NULL instead of video_worker file path", 0x55a46f96);
    check(arguments.recognizer_ini_file != nullptr, "recognizer_ini_file != __null",
          *kCreating + "got NULL instead of recognizer file path", 0x6c894785);
    const std::string sdk_path = sdkPathFromIniFile(arguments.video_worker_ini_file);
    const std::string sdk_path2 = sdkPathFromIniFile(arguments.recognizer_ini_file);
    // The constructor receives one SDK path and resolves all model and config files against it, so
    // both ini files have to agree on it.
    check(sdk_path == sdk_path2, "sdk_path == sdk_path2",
          *kCreating + "config files are from different sdk directories", 0x9684a171);
    // The config below keeps a pointer to this storage, so the storage is declared first and is
    // destroyed after it.
    cv::FileStorage vw_file_storage;
    // OpenCV can throw on a malformed file instead of just failing to open it. The exception is
    // swallowed so that both cases end in the same check and the same error message.
    try {
        vw_file_storage.open(arguments.video_worker_ini_file, cv::FileStorage::READ);
    } catch (const cv::Exception&) {
    }
    if (!vw_file_storage.isOpened()) {
        // errno is copied into a string right away, because building the message below allocates
        // memory and could change it.
        const std::string system_text = std::strerror(errno);
        check(false, "vw_file_storage.isOpened()",
              *kCreating + "ini file '" + arguments.video_worker_ini_file +
                  "' not opened. System error description: " + system_text,
              0xfdce632b);
    }
    std::string impl_name;
    const cv::FileNode name_node = vw_file_storage["video_worker_impl_name"];
    // A missing entry or one that is not a string leaves the name empty, and the comparison below
    // then refuses it like any other wrong name.
    if (name_node.isString()) impl_name = static_cast<std::string>(name_node);
    ConfigWithOverrides config(&vw_file_storage, arguments.overridden_count, arguments.overridden_keys,
                               arguments.overridden_values);
    if (impl_name != "libkora_video_worker") failError(*kCreating + "wrong video_worker_impl_name", 0x628918ef);
    // The config and the storage are locals here, so the worker must take what it needs from them
    // during construction.
    return std::make_unique<LibkoraVideoWorker>(arguments, config, sdk_path);
}

}  // namespace murn::vultex::libkoravideoworker
