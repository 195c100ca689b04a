#pragma once
// The legacy tracker's front: tracks on a frame no larger than a limit, reports faces placed
// on past frames, fits landmarks on the tracked faces and hands the points back.
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "detector/detection_records.h"
#include "fitter/fitter.h"
#include "tracker/legacy/face_tracker.h"

namespace qel {

class FaceTrackerAndSeparateLandmarksDetection {
public:
    using ImagePtr = libkoratracker::ImagePtr;

    // `max_image4tracker_size` 0 x 0: no limit; `max_frame_delay_store` positive: faces placed
    // on past frames are reported.
    FaceTrackerAndSeparateLandmarksDetection(const cv::Ptr<fitter::IFitter>& _face_fitter,
                                             const libkoratracker::TrackerParams& params,
                                             cv::Size max_image4tracker_size, std::int32_t max_frame_delay_store,
                                             libkoratracker::TrackerClock clock = libkoratracker::TrackerClock::system());

    // A new head tracker; ids continue.
    void reset();
    void removeFace(std::int32_t id) { tracker->removeFace(id); }
    void setFittedPoints(const std::vector<libkoratracker::FittedPoints>& fittedPoints, std::int32_t onPreviousFrame) {
        tracker->setFittedPoints(fittedPoints, meanShape, meanShapeRect, onPreviousFrame);
    }
    // Faces in the coordinates of `image`, delayed ones first.
    std::vector<libkoratracker::TrackedFace> track(const ImagePtr& image);
    // `last_frames`: the most recent first (entry d is the frame d frames back).
    std::vector<FaceWithLandmarks> fitLandmarks(const ImagePtr& image, const std::deque<ImagePtr>& last_frames,
                                                const std::vector<libkoratracker::TrackedFace>& faces,
                                                std::int32_t keepOccluded,
                                                std::vector<libkoratracker::FittedPoints>& fittedPoints) const;
    const libkoratracker::FaceTracker& faceTracker() const { return *tracker; }
    // See libkoratracker::HeadTracker::endDetection.
    bool endDetection(murn::vultex::util::ThreadJoins& joins) { return tracker->endDetection(joins); }

private:
    // The factor the tracker frame is scaled by, or -1 when it is not.
    float trackerScale(const imaget::ImageT& image) const;

    const libkoratracker::TrackerParams params;
    const cv::Size max_image4tracker_size;
    const std::int32_t max_frame_delay_store;
    const libkoratracker::TrackerClock clock;
    cv::Ptr<libkoratracker::FaceTracker> tracker;
    const cv::Ptr<fitter::IFitter> face_fitter;
    std::vector<cv::Point2f> meanShape;
    // The exact extent of the mean shape's rectangle (its integer bounding box would frame the
    // unit square as (0, 0, 2, 2) and halve the model points).
    cv::Rect2f meanShapeRect;
};

}  // namespace qel
