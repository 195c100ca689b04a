/*
 * Advances one image stream a frame at a time: the faces carried from the previous frame are moved
 * to the new one, due fake detections join them, and selectFaces goes over the lot. With a
 * detector, mergeDetections then trades with its thread through a mutex-guarded workstate: it
 * collects results for an earlier frame, hands over the current one and follows new faces through
 * the stored history. Records on the current frame feed the next step. In single-face mode the
 * step returns the best-scoring candidate and forgets the faces.
 */
#include "tracker/fda/fda_tracker.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "image/image_builders.h"
#include "tracker/fda/face_selection.h"

namespace qel::fdatracker {

namespace {

using qel::utils::rassert::failAssertion;

// A fake detection (relative rotated rectangle) in frame pixels.
detector::DetectedFace fakeInPixels(const detector::DetectedFace& fake, const imaget::ImageT& image) {
    // One side, from the relative width and the longer image dimension, keeps the rectangle square
    // on any aspect ratio; the height is not read. On a 640 x 480 image, width 0.25 and centre
    // (0.5, 0.5) give a 160-pixel square at (320, 240).
    const cv::RotatedRect& r = fake.rotated_rect;
    const float side = r.size.width * static_cast<float>(std::max(image.rows, image.cols));
    const cv::RotatedRect inPixels(cv::Point2f(r.center.x * image.cols, r.center.y * image.rows), cv::Size2f(side, side),
                                   r.angle);
    detector::DetectedFace d(inPixels.boundingRect());
    d.rotated_rect_flag = true;
    d.rotated_rect = inPixels;
    d.angle = r.angle;
    return d;
}

// Late records lie on older frames, and their iris must be fitted on that frame's image. Without
// merged results the history is empty and the current image is used.
const std::shared_ptr<imaget::ImageT>& imageOfFrame(const std::vector<FrameFaces>& history, const Frame& current,
                                                    std::int32_t frame_id) {
    for (const FrameFaces& entry : history)
        if (entry.frame.frame_id == frame_id) return entry.frame.image;
    return current.image;
}

}  // namespace

FDATracker::FDATracker(cv::Ptr<fitter::CNNFitterBase> fitter, bool use_legacy_tracker)
    : face_state_tracker(std::move(fitter), use_legacy_tracker), ticks([] { return cv::getTickCount(); }) {}

FDATracker::~FDATracker() = default;

std::vector<FaceState> FDATracker::processImage(const std::shared_ptr<imaget::ImageT>& frame_image) {
    if (!frame_image) failAssertion("frame_image", 0xa8dad041);
    Frame frame{frame_image, cv::getTickCount(), next_frame_id};
    ++next_frame_id;
    return processFrame(frame);
}

cv::Ptr<fitter::IShape> FDATracker::fitIris(const std::shared_ptr<imaget::ImageT>& image, const FaceState& face) const {
    return iris_fitter->fit(image, face.rect, face.shape->getKeyPoints(), 0.f);
}

std::vector<FaceState> FDATracker::processFrame(Frame& frame) {
    if (!frame.image) failAssertion("frame.image", 0xe2417f0a);
    next_frame_id = frame.frame_id + 1;
    frame.image = imaget::makeOwned(frame.image);

    // Nothing below changes `faces` or `previous_frame` until the step has succeeded.
    std::vector<FaceState> moved;
    moved.reserve(faces.size());
    for (const FaceState& face : faces)
        moved.push_back(face_state_tracker.track(tracking_settings, previous_frame, frame, face));
    ++frames_processed;
    // A fake is due once per period, offset by its index: with a period of 3, fake 0 enters on
    // processed frames 3 and 6, fake 1 on 2 and 5. Below 1, every fake is due on every frame.
    for (std::size_t i = 0; i < fake_detections.size(); ++i) {
        if (fake_detections_period >= 1 && (static_cast<std::int64_t>(i) + frames_processed) % fake_detections_period != 0)
            continue;
        moved.push_back(face_state_tracker.createState(next_face_id, tracking_settings,
                                                       fakeInPixels(fake_detections[i], *frame.image), frame));
    }
    moved = selectFaces(next_face_id, tracking_settings, std::move(moved));
    if (singleface_rerun_mode) return singleFaceStep(frame, std::move(moved));

    std::vector<FaceState> result;
    std::vector<FrameFaces> merged;
    if (detector) {
        if (!workstate) workstate = cv::makePtr<DetectorWorkstate>();
        result = mergeDetections(face_state_tracker, next_face_id, tracking_settings, detection_settings, frame, moved,
                                 detector, workstate, ticks(), &merged);
        // The next step tracks from previous_frame, so records on older frames must not be carried
        // over; they stay in `result` alone.
        moved.clear();
        for (const FaceState& r : result)
            if (r.frame_id == frame.frame_id) moved.push_back(r);
    } else {
        result = moved;
    }
    if (iris_enabled)
        for (FaceState& r : result)
            if (r.shape) r.iris_shape = fitIris(imageOfFrame(merged, frame, r.frame_id), r);
    previous_frame = frame;
    faces = std::move(moved);
    return result;
}

// A rerun tracks from the frame to itself, which refits the landmarks on the same picture. The
// best score of all rounds wins and ties keep the earlier record, so a worse refit does no harm. A
// count of 3 means three scorings with two refits between them; 1 or less means one scoring.
std::vector<FaceState> FDATracker::singleFaceStep(const Frame& frame, std::vector<FaceState> candidates) {
    std::optional<FaceState> best;
    for (int round = 1;; ++round) {
        for (const FaceState& f : candidates)
            if (!best || f.shape->score > best->shape->score) best = f;
        if (round >= fakedetector_singleface_rerun_fitter_count) break;
        for (FaceState& f : candidates) f = face_state_tracker.track(tracking_settings, frame, frame, f);
        candidates = selectFaces(next_face_id, tracking_settings, std::move(candidates));
    }
    reset();
    if (!best) return {};
    if (iris_enabled) best->iris_shape = fitIris(frame.image, *best);
    return {*best};
}

// Dropping the workstate also drops its history and uncollected results; the next frame with a
// detector makes a new one.
void FDATracker::reset() {
    workstate.release();
    faces.clear();
    previous_frame = Frame();
}

bool FDATracker::endDetection(murn::vultex::util::ThreadJoins& joins) { return !workstate || workstate->stop(joins); }

// Ends the tracking of this face; its records in the detector history remain and still take part
// in filtering late detections.
void FDATracker::removeFace(std::int32_t id) {
    faces.erase(std::remove_if(faces.begin(), faces.end(), [id](const FaceState& f) { return f.id == id; }),
                faces.end());
}

void FDATracker::setIrisFitter(cv::Ptr<fitter::IFitter> fitter) {
    if (!fitter || fitter->getFitterId() != fitter::FITTER_ID_IRIS) failAssertion("false", 0x514e8637);
    iris_fitter = std::move(fitter);
    iris_enabled = true;
}

std::vector<FaceState> mergeDetections(const FaceStateTracker& face_state_tracker, std::int32_t& next_face_id,
                                       const TrackingSettings& tracking_settings,
                                       const DetectionSettings& detection_settings, const Frame& current,
                                       const std::vector<FaceState>& faces,
                                       const cv::Ptr<detector::FaceDetector>& detector,
                                       cv::Ptr<FDATracker::DetectorWorkstate>& W, std::int64_t now,
                                       std::vector<FrameFaces>* merged) {
    if (W) W->process.requireHere("the tracker's detection thread");
    if (!current.image) failAssertion("frame.image", 0x9c5f8d67);
    if (!detector) failAssertion("detector", 0x86472092);
    Frame frame = current;
    frame.image = imaget::makeOwned(current.image);
    FrameFaces entry{frame, faces};

    const std::int32_t n = W->frames_since_handoff + 1;
    // `n` counts this frame: with max_detection_period 5, four frames after a hand-off pass
    // without waiting and the fifth blocks, even if the minimum period has not elapsed.
    const bool must_wait = detection_settings.max_detection_period > 0 && n >= detection_settings.max_detection_period;
    const bool too_early = detection_settings.min_detection_period > 0 &&
                           std::abs(static_cast<double>(now - W->handoff_ticks)) <
                               cv::getTickFrequency() * detection_settings.min_detection_period;
    bool handed_off = false;
    std::vector<detector::DetectedFace> results;
    std::int32_t results_frame_id = 0;
    for (;;) {
        std::unique_lock<std::timed_mutex> lock(W->mutex, std::defer_lock);
        if (must_wait) {
            lock.lock();
            W->done_cond.wait(lock, [&] { return !W->has_work || !W->errors.empty() || W->ended; });
        } else if (!too_early) {
            // The thread holds the mutex while detecting, so a failed try means it is busy; the
            // frame then goes on without a hand-off.
            lock.try_lock();
        }
        if (!lock.owns_lock()) break;
        if (!W->errors.empty()) {
            // Errors of the detector thread surface here, one per call, on the tracker's thread.
            // The throw comes before the history and frames_since_handoff change, so the next call
            // finds them intact.
            const utils::rassert::Error error = W->errors.front();
            W->errors.pop_front();
            throw error;
        }
        // The last frame has not been picked up yet; overwriting it would break the match between
        // the results and the front of the history.
        if (W->has_work) break;
        if (W->ended) {
            // The thread ended on a fatal error: a new one takes the history and the hand-off.
            auto replacement = cv::makePtr<FDATracker::DetectorWorkstate>();
            replacement->detection_results_frames_history = std::move(W->detection_results_frames_history);
            replacement->frames_since_handoff = W->frames_since_handoff;
            replacement->handoff_ticks = W->handoff_ticks;
            // Unlocked first, since assigning `W` can destroy the old workstate together with the
            // mutex this lock refers to.
            lock.unlock();
            W = replacement;
            continue;
        }
        handed_off = true;
        W->handoff_ticks = now;
        results = std::move(W->results);
        W->results.clear();
        results_frame_id = W->working_frame.frame_id;
        W->detection_settings = detection_settings;
        W->working_frame = frame;
        W->working_detector = detector;
        W->has_work = true;
        W->work_cond.notify_all();
        break;
    }

    auto& history = W->detection_results_frames_history;
    W->frames_since_handoff = handed_off ? 0 : n;
    history.push_back(entry);
    // Whatever is thinned out, the front, on which pending results lie, and the back, this frame,
    // have to stay: both are checked below.
    thinHistory(detection_settings, history);
    if (!handed_off) return faces;
    std::vector<FrameFaces> H = std::move(history);
    // The frame just handed over starts the new history, because the next results will lie on it.
    history = {entry};
    if (results.empty()) return faces;

    if (H.front().frame.frame_id != results_frame_id)
        failAssertion("detection_results_frames_history.front().frame.frame_id == detection_results_frame_id",
                      0x44dc233f);
    if (H.back().frame.frame_id != frame.frame_id)
        failAssertion("detection_results_frames_history.back().frame.frame_id == frame.frame_id", 0x3dbc4cce);
    if (H.size() < 2) failAssertion("detection_results_frames_history.size() >= 2", 0x5e7b53dc);

    std::vector<FaceState> born;
    for (const detector::DetectedFace& d : filterNewDetections(tracking_settings, results, H[0].faces))
        born.push_back(face_state_tracker.createState(next_face_id, tracking_settings, d, H[0].frame));
    std::vector<FaceState> R;
    // With history frames 7, 9 and 10, new faces are made on 7, then tracked to 9 and to 10. On
    // each frame filterNewFaces compares them with the faces known there, and the survivors are
    // recorded, so `R` runs from the oldest frame to the current one.
    for (std::size_t i = 0; i < H.size(); ++i) {
        if (i > 0)
            for (FaceState& b : born) b = face_state_tracker.track(tracking_settings, H[i - 1].frame, H[i].frame, b);
        born = selectFaces(next_face_id, tracking_settings, std::move(born));
        born = filterNewFaces(tracking_settings, born, H[i].faces);
        R.insert(R.end(), born.begin(), born.end());
    }
    R.insert(R.end(), faces.begin(), faces.end());
    // After the loop `born` holds the records on the current frame. The next results lie on this
    // frame too and must be compared with them, or the same face could be created twice.
    history.front().faces.insert(history.front().faces.end(), born.begin(), born.end());
    if (merged) *merged = std::move(H);
    return R;
}

}  // namespace qel::fdatracker
