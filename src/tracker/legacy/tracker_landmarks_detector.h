#pragma once
// The legacy tracker as a face-and-landmarks detector: each call tracks the new frame, fits
// landmarks on the visible faces and feeds the points back to the tracker.
#include <cstdint>
#include <deque>
#include <vector>

#include "detector/face_detector.h"
#include "tracker/legacy/landmarks_front.h"

namespace qel {

class FaceTrackerAndLandmarksDetector : public FaceAndLandmarksDetector {
public:
    // `history`: frames kept for faces placed on past frames (0: none are reported).
    FaceTrackerAndLandmarksDetector(const cv::Ptr<fitter::IFitter>& face_fitter,
                                    const libkoratracker::TrackerParams& tracker_params,
                                    cv::Size max_image4tracker_size, std::int32_t history,
                                    libkoratracker::TrackerClock clock = libkoratracker::TrackerClock::system());

    std::vector<FaceWithLandmarks> detect(const std::shared_ptr<imaget::ImageT>& image_in) override;
    // A new tracker; ids continue.
    void resetHistory() override { front->reset(); }
    void setMinNeighbors(int) override;
    void setMinSize(double) override;
    void setMaxSize(int) override;
    void setScaleFactor(double) override;
    void setThreshold(double) override;

    const FaceTrackerAndSeparateLandmarksDetection& trackingFront() const { return *front; }
    const std::deque<libkoratracker::ImagePtr>& lastFrames() const { return last_frames; }

private:
    const libkoratracker::TrackerParams tracker_params;
    cv::Ptr<FaceTrackerAndSeparateLandmarksDetection> front;
    std::deque<libkoratracker::ImagePtr> last_frames;
    const std::int32_t history;
};

}  // namespace qel
