/*
 * Feeds each image to an FDA tracker and turns the face states it returns into samples, at most
 * one per state. The tracker carries the history between images, so this class keeps no record of
 * faces itself and passes a history reset on. Manual capture and runtime parameters end in an
 * error.
 */
#include "capturer/fda_tracker_capturer.h"

#include <cmath>

#include "capturer/fda_tracker_factory.h"
#include "capturer/sample_degrees.h"
#include "config/config_with_overrides.h"
#include "tracker/fda/fda_tracker.h"
#include "utils/rassert/error.h"

namespace murn::vultex {

// The last argument permits the configuration to turn on the single-face rerun mode.
FDATrackerCapturer::FDATrackerCapturer(const ConfigWithOverrides& config, const std::string& root)
    : _downscale_samples(config.getInt("downscale_rawsamples_to_preferred_size") != 0),
      _tracker(qel::fdatracker::createFDATracker(config, root, true)) {}

FDATrackerCapturer::~FDATrackerCapturer() = default;

std::vector<RawSample> FDATrackerCapturer::captureImpl(const ImagePtr& image) {
    const std::vector<qel::fdatracker::FaceState> faces = _tracker->processImage(image);
    std::vector<RawSample> samples;
    for (const qel::fdatracker::FaceState& face : faces) {
        // The test takes `next_frame_id` to be one past the current image. With `next_frame_id` at
        // 8, a face with `frame_id` 7 was updated on this image and passes, while one last updated
        // on 6 is skipped.
        if (!face.good || !face.confirmed || face.frame_id + 1 != _tracker->next_frame_id) continue;
        const qel::fitter::QelKeyPoints iris =
            _tracker->iris_enabled && face.iris_shape ? face.iris_shape->getKeyPoints() : qel::fitter::QelKeyPoints();
        const qel::fitter::ShapePose& pose = face.shape->pose;
        bool fail_low_size = false;
        RawSample sample = createRawSample(_downscale_samples, image, face.shape->getKeyPoints(), face.rect, face.id,
                                           RawSample::SAMPLE_TYPE_FRONTAL, fail_low_size, iris, sampleDegrees(pose.yaw),
                                           sampleDegrees(pose.pitch), sampleDegrees(pose.roll), 1.f, face.shape->score);
        // A face for which createRawSample raises the flag is left out without an error, so there
        // can be fewer samples than good faces.
        if (!fail_low_size) samples.push_back(std::move(sample));
    }
    return samples;
}

void FDATrackerCapturer::resetHistoryImpl() { _tracker->reset(); }

RawSample FDATrackerCapturer::manualCaptureImpl(const ImagePtr&, const cv::Point2f&, const cv::Point2f&) {
    QEL_ERROR(0x4452754e, "Capturer::manualCapture not supported for this capturer");
}

RawSample FDATrackerCapturer::manualCaptureImpl(const ImagePtr&, const std::vector<cv::Point3f>&) {
    QEL_ERROR(0x9b38597f, "Capturer::manualCapture not supported for this capturer");
}

void FDATrackerCapturer::setParameterImpl(const std::string&, double) {
    QEL_ERROR(0xaf80fa53, "runtime parameters changing is not supported for tracker");
}

}  // namespace murn::vultex
