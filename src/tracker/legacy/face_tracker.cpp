/*
 * Wraps one HeadTracker and turns the parallel lists it fills into TrackedFace records, matching
 * entries by index.
 */
#include "tracker/legacy/face_tracker.h"

namespace libkoratracker {

FaceTracker::FaceTracker(const TrackerParams& params, std::int32_t lastHeadId, TrackerClock clock)
    : tracker(std::make_unique<HeadTracker>(params, lastHeadId, std::move(clock))) {}

std::vector<TrackedFace> FaceTracker::getTrackedFaces() const {
    std::vector<cv::RotatedRect> rects;
    std::vector<std::int32_t> ids;
    std::vector<bool> occluded;
    std::vector<qel::fitter::QelKeyPoints> keyPoints;
    tracker->getHeads(&rects, &ids, &occluded, &keyPoints);
    std::vector<TrackedFace> faces(rects.size());
    for (size_t i = 0; i < faces.size(); ++i) faces[i] = {rects[i], ids[i], occluded[i], 0, keyPoints[i]};
    return faces;
}

std::vector<TrackedFace> FaceTracker::getDelayedFaces() const {
    std::vector<std::int32_t> delays, ids;
    std::vector<cv::RotatedRect> rects;
    std::vector<bool> occluded;
    tracker->getDelayedHeads(&delays, &rects, &ids, &occluded);
    std::vector<TrackedFace> faces(rects.size());
    // The fourth field is the delay in frames, which getTrackedFaces sets to 0. The landmarks stay
    // default-built because getDelayedHeads does not supply them.
    for (size_t i = 0; i < faces.size(); ++i) faces[i] = {rects[i], ids[i], occluded[i], delays[i], {}};
    return faces;
}

}  // namespace libkoratracker
