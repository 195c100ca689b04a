/*
 * Supplies default behaviour for two detector interfaces. The rectangle-returning detect overloads
 * call the record-returning one that a concrete detector implements and copy its rectangles out,
 * while the eye-based check raises an error unless an engine overrides it.
 */
#include "detector/face_detector.h"

#include "utils/rassert/error.h"

namespace qel::detector {

bool FaceDetector::checkFace(const std::shared_ptr<imaget::ImageT>&, const cv::Point2f&, const cv::Point2f&,
                             const DetectionParams&) {
    QEL_ERROR(0, "FaceDetector::checkFace not implemented");
}

}  // namespace qel::detector

namespace qel {

// A pure virtual destructor still needs a body, because derived destructors call it.
QelFaceDetector::~QelFaceDetector() = default;

bool QelFaceDetector::detect(const std::shared_ptr<imaget::ImageT>& image, cv::Rect& first, bool flag) {
    first = cv::Rect();
    std::vector<DetectedRect> records;
    if (!detect(image, records, flag) || records.empty()) return false;
    first = records.front().rect;
    return true;
}

bool QelFaceDetector::detect(const std::shared_ptr<imaget::ImageT>& image, std::vector<cv::Rect>& rects, bool flag) {
    rects.clear();
    std::vector<DetectedRect> records;
    if (!detect(image, records, flag) || records.empty()) return false;
    for (const DetectedRect& record : records) rects.push_back(record.rect);
    return true;
}

}  // namespace qel
