#pragma once
// The handle of one head tracker: its heads as tracked-face records.
#include <cstdint>
#include <memory>
#include <vector>

#include "tracker/legacy/head_tracker.h"
#include "tracker/legacy/tracked_face.h"
#include "tracker/legacy/tracker_params.h"

namespace libkoratracker {

class FaceTracker {
public:
    // The first new head gets `lastHeadId` + 1.
    FaceTracker(const TrackerParams& params, std::int32_t lastHeadId, TrackerClock clock = TrackerClock::system());

    void update(const ImagePtr& frame) { tracker->update(frame); }
    std::vector<TrackedFace> getTrackedFaces() const;
    // Faces placed on past frames by the last detection merge, largest delay first.
    std::vector<TrackedFace> getDelayedFaces() const;
    void setFittedPoints(const std::vector<FittedPoints>& fittedPoints, const std::vector<cv::Point2f>& meanShape,
                         const cv::Rect2f& meanShapeRect, std::int32_t onPreviousFrame) {
        tracker->setFittedPoints(fittedPoints, meanShape, meanShapeRect, onPreviousFrame);
    }
    void removeFace(std::int32_t id) { tracker->removeHead(id); }
    std::int32_t lastHeadId() const { return tracker->getLastHeadId(); }
    const HeadTracker& headTracker() const { return *tracker; }
    // See HeadTracker::endDetection.
    bool endDetection(murn::vultex::util::ThreadJoins& joins) { return tracker->endDetection(joins); }

private:
    std::unique_ptr<HeadTracker> tracker;
};

}  // namespace libkoratracker
