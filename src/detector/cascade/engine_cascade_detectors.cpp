/*
 * Translates between the capturer-side interface and an engine-side detector. The setters write
 * into `params`, `detect` hands a copy of them to whatever `engine()` returns, and each face found
 * becomes one record. The concrete class supplies the shared LBF detector as that engine.
 */
#include "detector/cascade/engine_cascade_detectors.h"

#include <opencv2/core/mat.hpp>

#include "detector/cascade/setter_values.h"
#include "utils/rassert/error.h"
#include "utils/saturating_cast.h"

namespace qel {
namespace {

// Called from the member initialiser, so an empty path fails before the share is constructed.
const std::string& nonEmpty(const std::string& lbf_detector_file) {
    QEL_ASSERT(!lbf_detector_file.empty(), 0);
    return lbf_detector_file;
}

}  // namespace

bool CascadeClassifierFaceDetectorsBased::detect(const std::shared_ptr<imaget::ImageT>& image,
                                                 std::vector<DetectedRect>& records, bool) {
    const detector::DetectionParams options = params;
    const std::vector<detector::DetectedFace> faces = engine()->detect(image, options, cv::Mat());
    // Cleared only after the engine has returned, so if it throws the caller's records stay
    // unchanged.
    records.clear();
    for (const detector::DetectedFace& face : faces) {
        DetectedRect record;
        record.rect = face.rect;
        record.eyes_flag = face.eyes_flag;
        // The points are copied whatever the flag says; readers must check `eyes_flag` before
        // using them.
        record.points[0] = face.left_eye;
        record.points[1] = face.right_eye;
        records.push_back(record);
    }
    return true;
}

void CascadeClassifierFaceDetectorsBased::setMinNeighbors(int value) { params.min_neighbors = value; }

void CascadeClassifierFaceDetectorsBased::setMinSize(double value) {
    // The fraction is cut, not rounded: 47.9 gives a 47 by 47 minimum.
    const int side = qel::utils::truncateToInt32(value);
    params.min_size = cv::Size(side, side);
}

void CascadeClassifierFaceDetectorsBased::setMaxSize(int value) { params.max_size = cv::Size(value, value); }

void CascadeClassifierFaceDetectorsBased::setScaleFactor(double value) {
    // No scan-level check is made here; a finite value beyond the float range is stored as the
    // largest float of its sign.
    params.scale_factor = detector::cascade::nearestFloat(value);
}

void CascadeClassifierFaceDetectorsBased::setThreshold(double value) {
    params.threshold = detector::cascade::nearestFloat(value);
}

CascadeClassifierFaceDetector4::CascadeClassifierFaceDetector4(const std::string& lbf_detector_file,
                                                               const detector::DetectionParams& options)
    : lbf_detector(nonEmpty(lbf_detector_file)) {
    // `params` belongs to the base class, so it is assigned here and not in the initialiser list.
    params = options;
}

cv::Ptr<detector::FaceDetector> CascadeClassifierFaceDetector4::engine() { return lbf_detector.get(); }

}  // namespace qel
