// The video worker's tracking stages: detection, tracking and samples of the legacy and the FDA
// trackers, and the steps every stage takes.
#include "video_worker/libkora_video_worker.h"

#include <algorithm>

#include <boost/thread/lock_guard.hpp>

#include "capturer/capturer.h"
#include "capturer/sample_degrees.h"
#include "tracker/fda/fda_tracker.h"
#include "utils/rassert/error.h"
#include "video_worker/worker_helpers.h"

namespace murn::vultex::libkoravideoworker {

// Drops from this stage's state the tracks that the last finished state lists as ended. The slot
// holds what the final handler left in the previous cycle, so an id it ended there also goes from
// the states still behind it on the conveyor. The slot is empty before the first state finishes
// and whenever an empty state came through; then nothing is removed. The first call is there for
// its check of the stream id.
void LibkoraVideoWorker::commonStageSteps(TrackingState& state) {
    checkedAt(_tracks, state.stream_id);
    const cv::Ptr<TrackingState>& finished = conveyorOf(state.stream_id).finished();
    if (finished) state.deleteTracks(finished->delete_track_ids);
}

// Fails with 0xd2b19d54 when the stream has no legacy tracker. The stream's tracks keep ownership
// of the tracker behind the returned reference.
qel::FaceTrackerAndSeparateLandmarksDetection& LibkoraVideoWorker::legacyTracker(std::int32_t stream_id) {
    const cv::Ptr<qel::FaceTrackerAndSeparateLandmarksDetection>& tracker = tracks(stream_id).legacy_tracker;
    QEL_ASSERT(tracker, 0xd2b19d54);
    return *tracker;
}

// The tracker is changed in this stage; the tracking stage, which can run at the same moment for
// an older frame, uses it through a const reference. Removals, fitted points and a reset are
// therefore applied here, before the new frame is tracked.
void LibkoraVideoWorker::libkoraDetectionStage(TrackingState& s) {
    TrackingStateLibkoratracker& state = TrackingStateLibkoratracker::checkType(s);
    StreamTracks& t = tracks(state.stream_id);
    qel::FaceTrackerAndSeparateLandmarksDetection& tracker = legacyTracker(state.stream_id);
    StreamConveyor& conveyor = conveyorOf(state.stream_id);
    // Taken from the conveyor's collected list instead of the finished slot: the slot shows one
    // cycle only, and an end that came in a cycle without a frame here would be missed.
    const std::vector<std::int32_t> ended = conveyor.takeEndedTracks();
    state.deleteTracks(ended);
    for (const std::int32_t id : ended) tracker.removeFace(id);
    // The points fitted on the previous frame, from the slot the tracking stage writes.
    const cv::Ptr<TrackingState>& fitted = conveyor.slots.at(static_cast<std::size_t>(_legacy.tracking_stage_index + 1));
    // Empty in the first cycles and after an empty state passed through; the tracker then goes on
    // without fitted points.
    if (fitted) {
        const TrackingStateLibkoratracker& previous = TrackingStateLibkoratracker::checkType(*fitted);
        if (!previous.tracker_feedback.empty()) tracker.setFittedPoints(previous.tracker_feedback, 1);
    }
    // Comes after the removals and the fitted points, so that the current frame is the first thing
    // the tracker gets after a reset.
    if (state.reset_tracker) tracker.reset();
    state.tracked_faces = tracker.track(state.frame.image);
    state.tracked_faces_set = true;
    // A running maximum that a reset does not lower: from 7, faces 5 and 9 make it 9, and a later
    // face 3 leaves it at 9.
    for (const libkoratracker::TrackedFace& face : state.tracked_faces) t.max_track_id = std::max(t.max_track_id, face.id);
}

// Needs a state that already went through the detection stage, otherwise it fails with 0x4e5f95f2.
// Fits landmarks for the tracked faces and leaves the feedback in the state, where the detection
// stage finds it in a later cycle.
void LibkoraVideoWorker::libkoraTrackingStage(TrackingState& s) {
    TrackingStateLibkoratracker& state = TrackingStateLibkoratracker::checkType(s);
    commonStageSteps(state);
    const qel::FaceTrackerAndSeparateLandmarksDetection& tracker = legacyTracker(state.stream_id);
    QEL_ASSERT(state.tracked_faces_set, 0x4e5f95f2);
    const std::deque<Frame>& last_frames = state.last_frames;
    // Same order as last_frames, so that a result's frame_delay is an index into both.
    std::deque<qel::FaceTrackerAndSeparateLandmarksDetection::ImagePtr> images;
    for (const Frame& frame : last_frames) images.push_back(frame.image);
    std::vector<libkoratracker::FittedPoints> feedback;
    {
        // The streams share one fitter: one that cannot fit on several threads at once fits for
        // one stream at a time.
        boost::unique_lock<boost::mutex> lock(_legacy.fit_mutex, boost::defer_lock);
        // Held until the end of this block, so only the fitting itself is serialized between
        // streams.
        if (!_legacy.fitter->fitsConcurrently()) lock.lock();
        state.new_tracked = tracker.fitLandmarks(state.frame.image, images, state.tracked_faces, 1, feedback);
    }
    state.tracker_feedback = std::move(feedback);
    const std::vector<qel::FaceWithLandmarks>& new_tracked = state.new_tracked;
    // Results must come with the largest delay first and point into last_frames: with three
    // frames, delays 2, 1, 1, 0 pass, while 0, 1 or a 3 fail.
    for (std::size_t i = 0; i < new_tracked.size(); ++i) {
        if (i > 0) QEL_ASSERT(new_tracked[i].frame_delay <= new_tracked[i - 1].frame_delay, 0x16e94472);
        QEL_ASSERT(new_tracked[i].frame_delay < (int) last_frames.size(), 0x308e7810);
    }
    state.new_tracked_set = true;
    // Ids and delays are repeated in the fields that the FDA stage fills as well; entry i of each
    // belongs to new_tracked[i].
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
    // Called for its check alone; the reference is not used.
    legacyTracker(state.stream_id);
    QEL_ASSERT(state.new_tracked_set, 0x76b4c7ef);
    const std::size_t n = state.new_tracked.size();
    // Every result starts as occluded, with an empty sample and the value 2, which stays for a
    // result that never gets to checkFace. A checked one ends with 0 when confirmed and 1 when
    // not.
    state.track_occluded.assign(n, true);
    state.track_sample.assign(n, RawSample());
    state.track_detector_confirmed.assign(n, 2);
    for (std::size_t i = 0; i < n; ++i) {
        const qel::FaceWithLandmarks& face = state.new_tracked[i];
        state.track_occluded[i] = face.landmarks.points.empty();
        if (state.track_occluded[i]) continue;
        // The sample is cut from the frame the landmarks belong to, which with a delay of 2 is
        // last_frames[2] and not the current frame.
        const Frame& stored = state.last_frames.at(static_cast<std::size_t>(face.frame_delay));
        bool failed = false;
        // The result's angles: roll, yaw, pitch.
        RawSample sample = createRawSample(_settings.downscale_rawsamples_to_preferred_size, stored.image,
                                           face.landmarks, face.rrect, face.id, 0, failed, qel::fitter::QelKeyPoints(),
                                           sampleDegrees(face.angles[1]), sampleDegrees(face.angles[2]),
                                           sampleDegrees(face.angles[0]), 1.f, 0.f);
        state.track_sample[i] = sample;
        // The sample is stored even when its creation failed, but the result is marked occluded,
        // gets no frame id and keeps the value 2.
        if (failed) {
            state.track_occluded[i] = true;
            continue;
        }
        state.track_sample[i].setFrameId(stored.frame_id);
        if (_settings.store_original_frame_in_raw_sample) state.track_sample[i].setOriginalImage(stored.image);
        // The eye points come from the sample, not from face.landmarks, because checkFace is given
        // the sample's image and not the whole frame.
        const qel::fitter::QelKeyPoints keypoints = state.track_sample[i].keypoints();
        const cv::Point2d left = keypoints.getPoint(qel::fitter::QelKeyPoints::FF_LEFT_EYE);
        const cv::Point2d right = keypoints.getPoint(qel::fitter::QelKeyPoints::FF_RIGHT_EYE);
        bool confirmed = false;
        {
            // The detector is shared by the streams' sample stages, which run on different
            // threads, so one face is checked at a time.
            boost::lock_guard<boost::mutex> lock(_legacy.check_face_mutex);
            confirmed = _legacy.detector->checkFace(state.track_sample[i].image(), cv::Point2f(left),
                                                    cv::Point2f(right), _legacy.detection_params);
        }
        state.track_detector_confirmed[i] = confirmed ? 0 : 1;
    }
    state.track_occluded_set = state.track_sample_set = state.track_detector_confirmed_set = true;
}

// Does the work of detection and tracking in one stage, with the same order as the legacy one:
// ended tracks out, then a reset, then the new frame. The faces worth passing on are kept together
// with their delay.
void LibkoraVideoWorker::fdaTrackingStage(TrackingState& s) {
    TrackingStateFDATracker& state = TrackingStateFDATracker::checkType(s);
    StreamTracks& t = tracks(state.stream_id);
    const std::vector<std::int32_t> ended = conveyorOf(state.stream_id).takeEndedTracks();
    state.deleteTracks(ended);
    for (const std::int32_t id : ended) t.tracker->removeFace(id);
    if (state.reset_tracker) t.tracker->reset();
    qel::fdatracker::Frame frame{state.frame.image, state.frame.frame_tick, state.frame.frame_id};
    const std::vector<qel::fdatracker::FaceState> faces = t.tracker->processFrame(frame);
    QEL_ASSERT(state.last_frames.size() > 0, 0xa120dbfa);
    // Index 0 must be the current frame, so that an index in last_frames can serve as the delay.
    QEL_ASSERT(state.last_frames[0].frame_id == state.frame.frame_id, 0x331e4edd);
    state.track_res_size = 0;
    state.faces.clear();
    state.track_res_track_id.clear();
    state.track_res_frame_delay.clear();
    for (const qel::fdatracker::FaceState& face : faces) {
        // A face that is not good now still passes if it was good before; the samples stage tells
        // the two apart.
        if (!face.good && !face.was_good) continue;
        std::int32_t delay = -1;
        // The delay is the position of the face's frame: with frame ids 12, 11, 10 in last_frames,
        // a face of frame 10 gets 2. A face whose frame is no longer there keeps -1 and is skipped
        // below.
        for (std::size_t k = 0; k < state.last_frames.size(); ++k) {
            if (state.last_frames[k].frame_id == face.frame_id) delay = static_cast<std::int32_t>(k);
        }
        if (delay < 0) continue;
        state.faces.push_back(face);
        state.track_res_track_id.push_back(face.id);
        state.track_res_frame_delay.push_back(delay);
        ++state.track_res_size;
    }
    // Checked after the filtering, on the kept faces only; none or a single one passes trivially.
    for (std::size_t i = 1; i < state.track_res_frame_delay.size(); ++i) {
        QEL_ASSERT(state.track_res_frame_delay[i] <= state.track_res_frame_delay[i - 1], 0xbd30bca8);
    }
    state.faces_set = true;
    state.track_res_set = true;
    // Only kept faces count here; the id of a skipped face does not raise the maximum.
    for (const std::int32_t id : state.track_res_track_id) t.max_track_id = std::max(t.max_track_id, id);
}

void LibkoraVideoWorker::fdaSamplesStage(TrackingState& s) {
    TrackingStateFDATracker& state = TrackingStateFDATracker::checkType(s);
    commonStageSteps(state);
    QEL_ASSERT(state.faces_set, 0xc3e20b1e);
    QEL_ASSERT(state.track_res_set, 0x37e7c53f);
    const std::size_t n = state.track_res_size;
    // Unlike in the legacy stage, a result starts as not occluded, and only a failed sample
    // changes that.
    state.track_occluded.assign(n, false);
    state.track_sample.assign(n, RawSample());
    state.track_detector_confirmed.assign(n, 2);
    const qel::fdatracker::FDATracker& tracker = *tracks(state.stream_id).tracker;
    for (std::size_t i = 0; i < n; ++i) {
        const qel::fdatracker::FaceState& face = state.faces[i];
        const Frame& stored = state.last_frames.at(static_cast<std::size_t>(state.track_res_frame_delay[i]));
        // Without iris tracking or an iris shape for this face, the sample gets empty iris points.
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
        // No detector is asked here: 0 means the face is good now, 1 that it was kept only for
        // having been good earlier.
        state.track_detector_confirmed[i] = face.good ? 0 : 1;
    }
    state.track_occluded_set = state.track_sample_set = state.track_detector_confirmed_set = true;
}

}  // namespace murn::vultex::libkoravideoworker
