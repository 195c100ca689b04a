#pragma once
// Makes FaceState records from detections and moves them from frame to frame: a shift
// estimate (optical flow near the eyes, or colour votes), then a refit of the landmarks.
#include <opencv2/core.hpp>

#include "tracker/fda/fda_records.h"
#include "tracker/fda/optical_flow_tracker.h"

namespace qel::fdatracker {

class FaceStateTracker {
public:
    FaceStateTracker(cv::Ptr<fitter::CNNFitterBase> fitter, bool use_legacy_tracker);

    // A record on `frame` with id next_face_id (which grows by one).
    FaceState createState(std::int32_t& next_face_id, const TrackingSettings& settings,
                          const detector::DetectedFace& detection, const Frame& frame) const;
    // The record moved from first_frame to second_frame.
    FaceState track(const TrackingSettings& settings, const Frame& first_frame, const Frame& second_frame,
                    const FaceState& state_on_first) const;
    cv::Point2f estimateShift(const TrackingSettings& settings, const Frame& first_frame, const Frame& second_frame,
                              const FaceState& state_on_first) const;
    FaceState refit(const TrackingSettings& settings, const Frame& first_frame, const Frame& second_frame,
                    const FaceState& state_on_first, const cv::Point2f& shift) const;

    const bool use_legacy_tracker;
    const cv::Ptr<facetrackerscommon::cvOpticalFlowTracker> optical_flow_tracker;
    const cv::Ptr<fitter::CNNFitterBase> fitter;

private:
    cv::Point2f colourVoteShift(const Frame& first_frame, const Frame& second_frame, const FaceState& state) const;
    cv::Ptr<fitter::CNNFitterBase::Shape> fitShape(const Frame& frame, const cv::RotatedRect& rrect,
                                                   const fitter::QelKeyPoints& keypoints, const fitter::ShapePose& pose) const;
};

// The face rectangle of a shape: the yaw-blended mean shape placed on the points by a
// weighted similarity fit started at the shape's own rectangle.
cv::RotatedRect rectFromPoints(const fitter::CNNFitterBase::Shape& shape, const fitter::FitterParams& params);

// The region searched on the next frame: rect raised, shifted by the yaw and enlarged 1.3x.
cv::RotatedRect trackingRectOf(const cv::RotatedRect& rect, float yaw);

}  // namespace qel::fdatracker
