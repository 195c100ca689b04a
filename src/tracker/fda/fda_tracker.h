#pragma once
// The FDA tracker: follows the faces of one image stream, refits their landmarks on every
// frame and merges the results of a detector running on a thread of its own through a
// short history of frames.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/thread/thread_only.hpp>

#include "detector/face_detector.h"
#include "tracker/fda/face_state_tracker.h"
#include "tracker/fda/fda_records.h"
#include "utils/rassert/error.h"
#include "utils/thread_joins.h"
#include "utils/threads_process.h"

namespace qel::fdatracker {

class FDATracker {
public:
    class DetectorWorkstate;

    FDATracker(cv::Ptr<fitter::CNNFitterBase> fitter, bool use_legacy_tracker);
    ~FDATracker();
    FDATracker(const FDATracker&) = delete;
    FDATracker& operator=(const FDATracker&) = delete;

    // The capturer's entry: a frame stamped with the tick counter and the next frame id.
    std::vector<FaceState> processImage(const std::shared_ptr<imaget::ImageT>& frame_image);
    // One frame step; frame.image becomes the tracker's owned copy. Records on earlier
    // frames (late detections) come first, oldest frame first.
    std::vector<FaceState> processFrame(Frame& frame);
    // Ends detection and forgets faces and the previous frame; ids continue.
    void reset();
    void removeFace(std::int32_t id);
    // The fitter's id must be the iris fitter's.
    void setIrisFitter(cv::Ptr<fitter::IFitter> iris_fitter);
    // Stops the detector thread, a detection in progress ending first: true once it has ended,
    // false when `joins`' deadline passed before (the tracker must then be left as it is). No
    // frame follows.
    bool endDetection(murn::vultex::util::ThreadJoins& joins);

    // Set by the creator before the first frame.
    cv::Ptr<detector::FaceDetector> detector;
    std::shared_ptr<void> detector_loader;  // keeps a cached detector engine loaded
    std::vector<detector::DetectedFace> fake_detections;  // rotated_rect in units of the frame
    std::int32_t fake_detections_period = 0;
    bool singleface_rerun_mode = false;
    std::int32_t fakedetector_singleface_rerun_fitter_count = -1;
    DetectionSettings detection_settings;
    TrackingSettings tracking_settings;
    bool iris_enabled = false;
    FaceStateTracker face_state_tracker;
    Frame previous_frame;
    std::vector<FaceState> faces;
    std::int32_t next_face_id = 0;
    std::int32_t next_frame_id = 0;
    std::int32_t frames_processed = 0;
    // Wall clock of the minimum detection period (tick units of cv::getTickFrequency).
    std::function<std::int64_t()> ticks;
    cv::Ptr<DetectorWorkstate> workstate;
    cv::Ptr<fitter::IFitter> iris_fitter;

private:
    std::vector<FaceState> singleFaceStep(const Frame& frame, std::vector<FaceState> candidates);
    cv::Ptr<fitter::IShape> fitIris(const std::shared_ptr<imaget::ImageT>& image, const FaceState& face) const;
};

using FDATrackerWithState = FDATracker;

// The detector thread and the data it shares with the tracker's thread.
class FDATracker::DetectorWorkstate {
public:
    DetectorWorkstate();
    ~DetectorWorkstate();
    DetectorWorkstate(const DetectorWorkstate&) = delete;
    DetectorWorkstate& operator=(const DetectorWorkstate&) = delete;
    // Asks the thread to stop and joins it; see FDATracker::endDetection.
    bool stop(murn::vultex::util::ThreadJoins& joins);

    // Guards the members down to `errors`; the thread holds it while it detects.
    std::timed_mutex mutex;
    std::condition_variable_any work_cond;
    std::condition_variable_any done_cond;
    bool stop_requested = false;
    bool has_work = false;
    bool ended = false;  // the thread ended on a fatal error
    DetectionSettings detection_settings;
    Frame working_frame;
    cv::Ptr<detector::FaceDetector> working_detector;
    std::vector<detector::DetectedFace> results;
    std::deque<utils::rassert::Error> errors;
    boost::thread thread;
    const murn::vultex::util::ThreadsProcess process;
    // The tracker's thread only.
    std::vector<FrameFaces> detection_results_frames_history;
    std::int32_t frames_since_handoff = 0;
    std::int64_t handoff_ticks = 0;

private:
    void run();
    void detectOnce(cv::Mat& motion_reference);
    void fail(std::int32_t code, const std::string& message);
    void failFatally(std::int32_t code, const std::string& message);
};

// The detection merge of one frame step; records on `history` frames come first. `merged`
// receives the history the new faces were tracked through.
std::vector<FaceState> mergeDetections(const FaceStateTracker& face_state_tracker, std::int32_t& next_face_id,
                                       const TrackingSettings& tracking_settings,
                                       const DetectionSettings& detection_settings, const Frame& frame,
                                       const std::vector<FaceState>& faces,
                                       const cv::Ptr<detector::FaceDetector>& detector,
                                       cv::Ptr<FDATracker::DetectorWorkstate>& workstate, std::int64_t now,
                                       std::vector<FrameFaces>* merged);

}  // namespace qel::fdatracker
