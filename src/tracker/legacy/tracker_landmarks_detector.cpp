/*
 * Turns each incoming frame into faces with landmarks by running the tracking front in a fixed
 * order: store the frame, track, fit, then return the fitted points to the tracker. The stored
 * frames let faces placed on past frames be fitted on the image they belong to. Settings are taken
 * at construction, and the setters of the detector interface throw.
 */
#include "tracker/legacy/tracker_landmarks_detector.h"

#include "image/image_builders.h"
#include "utils/rassert/error.h"

namespace qel {
namespace {

[[noreturn]] void refuseParameterChange() {
    utils::rassert::failError("runtime parameters changing is not supported for tracker", 0x8afb9bd0);
}

}  // namespace

FaceTrackerAndLandmarksDetector::FaceTrackerAndLandmarksDetector(const cv::Ptr<fitter::IFitter>& face_fitter,
                                                                 const libkoratracker::TrackerParams& tracker_params,
                                                                 cv::Size max_image4tracker_size, std::int32_t history,
                                                                 libkoratracker::TrackerClock clock)
    : tracker_params(tracker_params), history(history) {
    QEL_ASSERT(face_fitter, 0x00000000);
    QEL_ASSERT(tracker_params.faceDetector, 0x00000000);
    QEL_ASSERT(max_image4tracker_size.width >= 0, 0x00000000);
    QEL_ASSERT(max_image4tracker_size.height >= 0, 0x00000000);
    front = cv::makePtr<FaceTrackerAndSeparateLandmarksDetection>(face_fitter, this->tracker_params,
                                                                  max_image4tracker_size, history, std::move(clock));
}

std::vector<FaceWithLandmarks> FaceTrackerAndLandmarksDetector::detect(const std::shared_ptr<imaget::ImageT>& image_in) {
    QEL_ASSERT(image_in, 0xef76fa33);
    QEL_ASSERT(image_in->colored, 0x2c044f93);
    // The frame may outlive this call in `last_frames`, and the front refuses borrowed images, so
    // an owned one is needed from here on.
    const std::shared_ptr<imaget::ImageT> image = imaget::makeOwned(image_in);
    if (image->borrowed) utils::rassert::failAssertion("!image->temporary", 0x12c61fad);
    if (history > 0) {
        // Stored before fitting so that entry 0 is the current frame and entry d lies d frames
        // back. A history of 3 keeps 4 entries, for delays 0 to 3.
        last_frames.push_front(image);
        if (static_cast<std::int32_t>(last_frames.size()) > history + 1) last_frames.pop_back();
    }
    const std::vector<libkoratracker::TrackedFace> faces = front->track(image);
    std::vector<libkoratracker::FittedPoints> fittedPoints;
    // The 0 leaves occluded faces out of the results.
    std::vector<FaceWithLandmarks> results = front->fitLandmarks(image, last_frames, faces, 0, fittedPoints);
    // Has to follow the fitting, which fills the list, and precede the next call's tracking, which
    // works from the updated heads.
    front->setFittedPoints(fittedPoints, 0);
    return results;
}

void FaceTrackerAndLandmarksDetector::setMinNeighbors(int) { refuseParameterChange(); }
void FaceTrackerAndLandmarksDetector::setMinSize(double) { refuseParameterChange(); }
void FaceTrackerAndLandmarksDetector::setMaxSize(int) { refuseParameterChange(); }
void FaceTrackerAndLandmarksDetector::setScaleFactor(double) { refuseParameterChange(); }
void FaceTrackerAndLandmarksDetector::setThreshold(double) { refuseParameterChange(); }

}  // namespace qel
