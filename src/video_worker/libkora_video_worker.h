#pragma once
// The video worker: per-stream frame intake, one tracking conveyor per stream over the FDA
// tracker (three stages) or the legacy tracker (four), the judgements of every track, the
// bookkeeping that turns tracks into tracked faces and events, stream resets and runtime
// switches. Built by createVideoWorker from its configuration file; destroying it stops and
// joins every thread it started.
//
// Its sources by role: libkora_video_worker.cpp (creation, configuration, teardown),
// frame_intake.cpp, conveyor_stages.cpp (tracking and samples stages), judgement_stages.cpp
// (angles, size, liveness and quality stages), track_bookkeeping.cpp (tracked faces and events),
// resets_and_parameters.cpp, libkora_identification.cpp (processing and matching threads) and
// libkora_estimators.cpp.
//
// Threads: any caller thread may add frames (frame ids of a stream follow the order in which
// the calls take the stream), reset streams, toggle switches and poll. A stream's last two
// frames (three with the legacy tracker) are reported only once later frames of the stream
// arrive.
#include <array>
#include <map>
#include <deque>
#include <functional>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "estimators/quality/face_quality_model.h"
#include "data/context/v2/context.h"
#include "liveness/active_liveness_estimator.h"
#include "liveness/depth_ir_estimators.h"
#include "liveness/liveness_2d_estimator.h"
#include "recognizer/recognizer.h"
#include "video_worker/conveyor.h"
#include "video_worker/estimator_blocks.h"
#include "video_worker/tracked_face.h"
#include "video_worker/video_worker.h"

namespace murn::vultex {
class ConfigWithOverrides;
}
namespace qel::fdatracker {
class FDATracker;
}
namespace qel {
class FaceTrackerAndSeparateLandmarksDetection;
}
namespace qel::detector {
class FaceDetector;
}

namespace murn::vultex::libkoravideoworker {

// The caller's arguments of a creation, as the service receives them.
struct VideoWorkerArguments {
    vultex_tracking_trampoline tracking = nullptr;
    vultex_template_created_trampoline template_created = nullptr;
    vultex_match_found_trampoline match_found = nullptr;
    vultex_tracking_lost_trampoline tracking_lost = nullptr;
    vultex_sti_person_outdated_trampoline sti_person_outdated = nullptr;
    const char* video_worker_ini_file = nullptr;
    std::int32_t overridden_count = 0;
    const char* const* overridden_keys = nullptr;
    const double* overridden_values = nullptr;
    const char* recognizer_ini_file = nullptr;
    std::int32_t recognizer_overridden_count = 0;
    const char* const* recognizer_overridden_keys = nullptr;
    const double* recognizer_overridden_values = nullptr;
    std::int32_t streams_count = 0;
    std::int32_t processing_threads_count = 0;
    std::int32_t matching_threads_count = 0;
    bool short_time_identification_enabled = false;
    float short_time_identification_distance_threshold = 0;
    float short_time_identification_outdate_time_seconds = 0;
    std::int32_t age_gender_threads_count = 0;
    std::int32_t emotions_threads_count = 0;
};

// The caller's depth map and infrared frame, borrowed for one call.
struct DepthMapArgument {
    std::int32_t depth_map_rows = 0, depth_map_cols = 0;
    float depth_map_2_image_offset_x = 0, depth_map_2_image_offset_y = 0, depth_map_2_image_scale_x = 0,
          depth_map_2_image_scale_y = 0, horizontal_fov = 0, vertical_fov = 0, depth_unit_in_millimeters = 0;
    const std::uint16_t* depth_data = nullptr;
    std::int32_t depth_data_stride_in_bytes = 0;
};
struct IRFrameArgument {
    std::int32_t ir_frame_rows = 0, ir_frame_cols = 0;
    float ir_frame_2_image_offset_x = 0, ir_frame_2_image_offset_y = 0, ir_frame_2_image_scale_x = 0,
          ir_frame_2_image_scale_y = 0, ir_horizontal_fov = 0, ir_vertical_fov = 0;
    const void* ir_frame_data = nullptr;
    std::int32_t ir_data_stride_in_bytes = 0;
};

// Light and blur of a face: a 40 x 44 gray crop placed by the eyes; good when bright enough, of
// enough range and sharp (blur measure below the threshold). Measures are written when asked.
bool isGoodLightAndBlur(const std::shared_ptr<imaget::ImageT>& image, const qel::fitter::QelKeyPoints& keypoints,
                        std::int32_t dark_threshold, std::int32_t range_threshold, bool with_measures,
                        std::int32_t* out_brightness, std::int32_t* out_brightness_range, float* out_blur_measure,
                        float blur_threshold);

// The depth stage's verdict of a track's sample on the depth map of its frame (3 without one); an
// estimator that cannot estimate on several threads at once estimates under `mutex`.
std::int32_t depthLivenessVerdict(const DepthLivenessEstimator& estimator, boost::mutex& mutex, const RawSample& sample,
                                  const Frame& frame);

// The face size of a landmark set: twice the mean distance of the points from their centre,
// scaled by the set's factor (21 or 470 points 2.1, 31 points 2.5, 47 points 1.9).
double faceSizeOf(const std::vector<cv::Point2d>& points);

namespace legacy_testing {
// Workers over the legacy tracker made from now on take this fitter and face detector in place
// of the files their keys name (which must still be named); empty pointers restore the files.
void useComponents(cv::Ptr<qel::fitter::IFitter> fitter, cv::Ptr<qel::detector::FaceDetector> detector);
}  // namespace legacy_testing

class LibkoraVideoWorker : public VideoWorker, public ConveyorHost, public FaceLists {
public:
    // The bounds of the samples waiting for processing and of a matching batch where the worker
    // file has no key for them (the installed file sets the same): a queue past its bound is cut
    // to 90 % of it, keeping each stream's newest in turn, and what is cut is reported.
    static constexpr std::int32_t kDefaultProcessingQueueSizeLimit = 32;
    static constexpr std::int32_t kDefaultMatchingQueueSizeLimit = 32;

    LibkoraVideoWorker(const VideoWorkerArguments& arguments, ConfigWithOverrides& config, const std::string& sdk_path);
    ~LibkoraVideoWorker() override;

    std::int32_t getStreamsCount() const { return _streams_count; }
    std::int32_t getTrackingConveyorSize(std::int32_t stream_id) const;
    // `timestamp_microsec` all ones: none.
    std::int32_t addVideoFrame(const std::shared_ptr<imaget::ImageT>& image, std::int32_t stream_id,
                               std::uint64_t timestamp_microsec);
    void addDepthFrame(const DepthMapArgument& depth_map, std::int32_t stream_id, std::uint64_t timestamp_microsec);
    void addIRFrame(const IRFrameArgument& ir_frame, std::int32_t stream_id, std::uint64_t timestamp_microsec);
    void resetTrackerOnStream(std::int32_t stream_id);
    // Returns one more than the stream's largest track id so far (0 without tracks).
    std::int32_t resetStream(std::int32_t stream_id);
    void toggleProcessing(std::int32_t stream_id, std::int32_t kind);
    void setParameter(const std::string& param_name, double value);

    // ConveyorHost
    std::int32_t streamsCount() const override { return _streams_count; }
    StreamData& streamData(std::int32_t stream_id) override;
    const IntakeSettings& intakeSettings() const override { return _intake; }
    ErrorQueue& errorQueue() override { return errors(); }
    void onFramesTrimmed(std::int32_t, std::size_t count) override { framesTrimmedFromQueue(count); }
    void onFrameTracked(const cv::Ptr<TrackingState>& state, std::int32_t stream_id) override;

    using TrackedFace = libkoravideoworker::TrackedFace;

    // FaceLists, for the estimator blocks (streamsCount above serves both).
    boost::mutex& facesMutex(std::int32_t stream_id) override;
    const std::vector<cv::Ptr<TrackedFace>>& faces(std::int32_t stream_id) override;
    bool estimatesEnabled(std::int32_t stream_id, EstimateKind kind) const override;

    // Identification.
    // The method name of the worker's recognizers; empty without processing threads.
    std::string getMethodName() const;
    // Replaces the database: `templates` of this method, `elements_count` entries in each array.
    // The new index is built before the matching thread stops; on a failure the old database stays.
    void setDatabase(std::int32_t acceleration, std::int32_t elements_count, const std::uint64_t* element_ids,
                     const std::uint64_t* person_ids, const Template* const* templates,
                     const float* distance_thresholds);
    Template* copyTemplate(const Template& templ) const override;

    // Joins the estimator, processing and conveyor threads, the trackers' detector threads (once
    // no conveyor thread is left running) and the matching thread, in this order.
    void stopWorkerThreads(util::ThreadJoins& joins) override;

    // Fault injection for tests: called with each task a processing thread takes, before its
    // template is built, and with each task before its search; set before the first frame.
    struct Faults {
        std::function<void(const ProcessingTask&)> processing;
        std::function<void(const MatchingTask&)> search;
    };
    Faults faults_for_tests;
    // For tests: how many tracks of the stream hold an active-liveness estimator.
    std::size_t activeLivenessEstimatorsCount(std::int32_t stream_id);

    // The tasks a frame's bookkeeping hands over (their faces counted already): merged into the
    // processing queue, then the stream's tasks of ended tracks that are not ready are dropped.
    // `handed` counts the tasks taken over, whose counts are no longer the caller's to give back.
    void pushProcessingTasks(std::int32_t stream_id, const std::vector<ProcessingTask>& tasks,
                             const std::vector<std::int32_t>& ended_track_ids, std::size_t& handed);

    // Hands a template to the matching thread; the task's face counts it in `in_matching` already.
    void pushMatchingTask(MatchingTask task);

private:
    struct TrackingSettings {
        bool tracking_offline_work_i_e_dont_use_time = false;
        float recognition_yaw_min_threshold = 0, recognition_yaw_max_threshold = 0;
        float recognition_pitch_min_threshold = 0, recognition_pitch_max_threshold = 0;
        float min_template_generation_face_size = 0, min_tracking_face_size = 0, max_tracking_face_size = 0;
        std::int32_t consequent_detector_rejection_count_remove_limit = 0;
        float max_detector_confirm_wait_time = 0;
        std::int32_t good_light_dark_threshold = 0, good_light_range_threshold = 0;
        float good_blur_threshold = 0;
        bool downscale_rawsamples_to_preferred_size = false;
        bool store_original_frame_in_raw_sample = false;
        bool delayed_samples_in_tracking_callback = false;
        bool weak_tracks_in_tracking_callback = false;
        bool use_legacy_sti = false;
    };

    // What a stream keeps besides its frames.
    struct StreamTracks {
        cv::Ptr<qel::fdatracker::FDATracker> tracker;
        cv::Ptr<qel::FaceTrackerAndSeparateLandmarksDetection> legacy_tracker;
        std::int32_t max_track_id = -1;  // written by stage 0, read by a reset under the exclusive lock
        std::vector<cv::Ptr<TrackedFace>> faces;
        boost::mutex faces_mutex;
        // Touched only by the stream's bookkeeping and its reset (under the exclusive lock).
        std::deque<StiPerson> sti_persons;
        std::atomic<bool> processing_currently_enabled{true};
        std::atomic<bool> age_gender_enabled{true};
        std::atomic<bool> emotions_enabled{true};
        // The active-liveness estimator of each track in tracking; changed by the bookkeeping step
        // and the stream's reset only (the stages read it in the other phase).
        std::map<std::int32_t, cv::Ptr<ActiveLivenessEstimator>> active_liveness_estimators;
    };

    // What the legacy trackers of all streams share: one fitter, one detector (kept loaded by its
    // share of the process-wide cache) with its settings, and the conveyor slot the tracking stage
    // writes, whose feedback the next frame's detection stage hands to the tracker.
    struct LegacyComponents {
        cv::Ptr<qel::fitter::IFitter> fitter;
        std::shared_ptr<void> detector_loader;
        cv::Ptr<qel::detector::FaceDetector> detector;
        qel::detector::DetectionParams detection_params;
        std::int32_t tracking_stage_index = 1;
        boost::mutex check_face_mutex;  // the samples stages of all streams confirm faces with it
        boost::mutex fit_mutex;         // held by the tracking stages around fits of a fitter that
                                        // cannot fit on several threads at once
    };

    // Threads of one kind with their stop flag; stopping joins them.
    struct Threads {
        std::atomic<bool> stop{true};
        std::vector<boost::thread> threads;
        // Those left running past `joins`' deadline stay.
        void stopAll(util::ThreadJoins& joins);
        ~Threads() {
            util::ThreadJoins unbounded;
            stopAll(unbounded);
        }
    };

    struct ProcessingBlock {
        std::vector<std::unique_ptr<Recognizer>> recognizers;
        boost::mutex queue_mutex;
        std::vector<ProcessingTask> queue;
        std::vector<std::int64_t> last_taken_ticks;
        std::int32_t processing_queue_size_limit = 0;
    };

    struct MatchingBlock {
        bool single_match_mode = false;
        bool not_found_match_found_callback = false;
        bool report_all_search_results = false;
        bool squeeze_match_found_callback_groups = false;
        std::int32_t consecutive_match_count_for_match_found_callback = 1;
        std::int32_t matching_queue_size_limit = 0;
        std::unique_ptr<Recognizer> recognizer4matching;
        // Replaced only while the matching thread is stopped.
        std::int32_t acceleration = 0;
        std::vector<DatabaseElement> database;
        std::unique_ptr<TemplatesIndex> database_index;
        boost::mutex queue_mutex;
        std::vector<MatchingTask> queue;
    };

    void createRecognizers(const VideoWorkerArguments& arguments, ConfigWithOverrides& config);
    void createEstimators(ConfigWithOverrides& config, const std::string& sdk_path);
    void startEstimatorThreads();
    template <class Fields>
    void estimatorThreadFunc(EstimatorBlock<Fields>& block, const typename EstimatorBlock<Fields>::Estimate& estimate,
                             const Threads& threads);
    void processingThreadFunc(std::int32_t index);
    void processingCycle(Recognizer& recognizer);
    void matchingThreadFunc();
    void matchingIteration(Recognizer& recognizer);
    void startMatchingThread();
    // The 2D liveness gate of a group about to be reported: true when it is reported.
    bool livenessPassed(const MatchFoundGroup& group);
    // Short-time identification of a frame: persons outdated at the front of the stream's queue,
    // then the persons of the tracks lost in this frame.
    void shortTimeIdentification(StreamTracks& t, std::vector<std::int32_t>& outdated,
                                 std::vector<TrackingCallbackLostSampleData>& lost);
    void readConfiguration(const VideoWorkerArguments& arguments, ConfigWithOverrides& config);
    void writeCreationDump(const VideoWorkerArguments& arguments, const ConfigWithOverrides& config) const;
    StreamTracks& tracks(std::int32_t stream_id);
    StreamConveyor& conveyorOf(std::int32_t stream_id) const;
    void commonStageSteps(TrackingState& state);

    void createLegacyTrackers(ConfigWithOverrides& config, const std::string& sdk_path);
    qel::FaceTrackerAndSeparateLandmarksDetection& legacyTracker(std::int32_t stream_id);
    void libkoraDetectionStage(TrackingState& state);
    void libkoraTrackingStage(TrackingState& state);
    void libkoraSamplesStage(TrackingState& state);
    void fdaTrackingStage(TrackingState& state);
    void fdaSamplesStage(TrackingState& state);
    void anglesCheckStage(TrackingState& state);
    void sizesCheckStage(TrackingState& state);
    void activeLivenessStage(TrackingState& state);
    void depthLivenessStage(TrackingState& state);
    void irLivenessStage(TrackingState& state);
    // What the two liveness stages share: tracks confirmed, well posed and large enough get the
    // verdict `estimate` gives on their stored frame, the others 3.
    void mapLivenessStage(TrackingState& state, std::vector<std::int32_t>& verdicts,
                          const std::function<std::int32_t(const RawSample&, const Frame&)>& estimate);
    void qualityStage(TrackingState& state);
    void createMapLivenessEstimators(ConfigWithOverrides& config, const std::string& sdk_path);
    void readActiveLivenessConfig(ConfigWithOverrides& config, const std::string& sdk_path);

    std::int32_t _streams_count = 0;
    std::int32_t _processing_threads_count = 0;
    std::int32_t _matching_threads_count = 0;
    std::int32_t _age_gender_threads_count = 0;
    std::int32_t _emotions_threads_count = 0;
    std::int32_t _conveyor_size = -1;
    bool debug_log_enabled = false;
    std::atomic<std::int32_t> _search_k{0};
    IntakeSettings _intake;
    TrackingSettings _settings;
    qel::FaceQualityModel _face_quality_model;
    std::vector<std::unique_ptr<StreamData>> _streams;
    std::vector<std::unique_ptr<StreamTracks>> _tracks;
    LegacyComponents _legacy;
    bool _sti_enabled = false;
    float _sti_distance_threshold = 0;
    float _sti_outdate_time_seconds = 0;
    std::unique_ptr<Recognizer> _free_recognizer;
    Recognizer::DistanceFunction _distance;
    ProcessingBlock _processing_block;
    MatchingBlock _matching_block;
    boost::mutex matching_gate_mutex;
    boost::mutex matching_run_mutex;
    boost::mutex _set_database_mutex;  // serialises setDatabase calls
    // Stopped in this order by the destructor: processing threads, conveyors, matching thread.
    Threads _matching_thread;
    std::vector<std::unique_ptr<StreamConveyor>> _stream_conveyors;
    Threads _processing_threads;
    // The 2D liveness check of a match before it is reported, from the matching thread only.
    bool _enable_liveness_2d = false;
    std::unique_ptr<Liveness2DEstimatorImpl> _liveness_2d_estimator;
    // The depth and infrared liveness estimators, shared by the conveyors of all streams; one that
    // cannot estimate on several threads at once estimates under its lock.
    std::unique_ptr<DepthLivenessEstimatorImpl> _depth_liveness_estimator;
    std::unique_ptr<IRLivenessEstimatorImpl> _ir_liveness_estimator;
    boost::mutex _depth_liveness_mutex;
    boost::mutex _ir_liveness_mutex;
    // Active liveness: the Context each track's estimator is made from.
    bool _enable_active_liveness = false;
    qel::data::context::v2::Context _active_liveness_config;
    // The estimator blocks: each estimator is made only when its block has threads.
    std::unique_ptr<AgeGenderEstimator> _age_gender_estimator;
    std::unique_ptr<EmotionsEstimator> _emotions_estimator;
    EstimatorBlock<AgeGenderFields>::Estimate _estimate_age_gender;
    EstimatorBlock<EmotionsFields>::Estimate _estimate_emotions;
    std::unique_ptr<EstimatorBlock<AgeGenderFields>> _age_gender_block;
    std::unique_ptr<EstimatorBlock<EmotionsFields>> _emotions_block;
    Threads _age_gender_threads;
    Threads _emotions_threads;
};

// Checks the two paths and the implementation name, then builds the worker.
std::unique_ptr<LibkoraVideoWorker> createVideoWorker(const VideoWorkerArguments& arguments);

}  // namespace murn::vultex::libkoravideoworker
