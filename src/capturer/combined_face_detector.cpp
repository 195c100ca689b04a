/*
 * Runs a face detector on a possibly reduced frame, brings its rectangles and eye points back to
 * full-size coordinates, then fits landmarks on the full-size frame. The detection records stay
 * beside the returned faces under the same index, because fitting starts from a record's rectangle
 * and eyes. The kind of fitters, settled once in the constructor, decides between one fitter that
 * may run on several threads and the eye-based fit over LBF fitters. History resets and detector
 * settings are passed straight on to the detector.
 */
#include "capturer/combined_face_detector.h"

#include <algorithm>

#include "capturer/fit_by_eyes.h"
#include "cnn/tflite/interpreter/worker_pool.h"
#include "fitter/lbf/lbf_fitter.h"
#include "image/image_geometry.h"
#include "image/image_t.h"
#include "utils/rassert/error.h"

namespace qel {

CombinedFaceAndLandmarksDetector::CombinedFaceAndLandmarksDetector(
    const cv::Ptr<QelFaceDetector>& face_detector, std::int32_t points_source,
    const std::vector<cv::Ptr<fitter::IFitter>>& fitters, const cv::Size& max_image4detector_size,
    std::int32_t fit_threads) {
    QEL_ASSERT(face_detector, 0);
    QEL_ASSERT(!face_detector->empty(), 0);
    QEL_ASSERT(max_image4detector_size.width >= 0, 0);
    QEL_ASSERT(max_image4detector_size.height >= 0, 0);
    this->face_detector = face_detector;
    this->points_source = points_source;
    this->max_image4detector_size = max_image4detector_size;
    _fitters = fitters;
    for (std::size_t i = 0; i < _fitters.size(); ++i) {
        QEL_ASSERT(_fitters[i], 0);
        if (!dynamic_cast<fitter::LbfFitter*>(_fitters[i].get())) {
            all_fitters_lbf = false;
            break;
        }
    }
    // An empty list passes because the flag is still true. A false flag means there is exactly one
    // fitter from here on, which is what makes `_fitters[0]` valid in the next condition.
    QEL_ASSERT(_fitters.size() == 1 || all_fitters_lbf, 0);
    if (fit_threads > 1 && !all_fitters_lbf && _fitters[0]->fitsConcurrently())
        fit_pool_ = std::make_unique<tflite::WorkerPool>(fit_threads);
}

CombinedFaceAndLandmarksDetector::~CombinedFaceAndLandmarksDetector() = default;

std::vector<FaceWithLandmarks> CombinedFaceAndLandmarksDetector::detect(const std::shared_ptr<imaget::ImageT>& image) {
    const int rows = image->rows, cols = image->cols;
    const int max_w = max_image4detector_size.width, max_h = max_image4detector_size.height;
    const bool shrink = max_w > 0 && max_h > 0 && (cols > max_w || rows > max_h);
    // The smaller ratio keeps both sides within the limit and the proportions intact: a 4000x3000
    // frame with a 1000x1000 limit gives min(0.25, 0.333) = 0.25, so the detector sees 1000x750.
    const float s = shrink ? std::min(static_cast<float>(max_w) / static_cast<float>(cols),
                                      static_cast<float>(max_h) / static_cast<float>(rows))
                           : 1.f;
    std::vector<DetectedRect> detected_rects;
    const bool detected = face_detector->detect(shrink ? imaget::scale(image, s) : image, detected_rects, false);
    QEL_ASSERT(detected, 0);

    std::vector<FaceWithLandmarks> faces(detected_rects.size());
    for (std::size_t i = 0; i < detected_rects.size(); ++i) {
        DetectedRect& record = detected_rects[i];
        FaceWithLandmarks& face = faces[i];
        face.id = record.id;
        const cv::Rect& r = record.rect;
        face.rrect = cv::RotatedRect(cv::Point2f(r.x + r.width / 2.f, r.y + r.height / 2.f),
                                     cv::Size2f(static_cast<float>(r.width), static_cast<float>(r.height)),
                                     record.angle_flag ? record.angle : 0.f);
        face.score = record.score;
        if (!shrink) continue;
        const float inv = 1.f / s;
        // `r` refers to `record.rect`, but all four values are computed before the assignment
        // changes it. The casts cut towards zero while `face.rrect` keeps its fractions: with s =
        // 0.4, inv is 2.5 and x = 25 becomes 62 here, not 62.5.
        record.rect = cv::Rect(static_cast<int>(r.x * inv), static_cast<int>(r.y * inv),
                               static_cast<int>(r.width * inv), static_cast<int>(r.height * inv));
        face.rrect.center *= inv;
        face.rrect.size.width *= inv;
        face.rrect.size.height *= inv;
        record.points[0] *= inv;
        record.points[1] *= inv;
    }
    // Without fitters the faces go back with id, rectangle and score, and their landmarks and
    // angles stay as constructed.
    if (_fitters.empty()) return faces;

    const float longest_side = static_cast<float>(std::max(rows, cols));
    if (!all_fitters_lbf) {
        QEL_ASSERT(_fitters.size() == 1, 0);
        // Each call writes only its own element of `faces`, whose size no longer changes, so
        // concurrent calls need no lock here. They share the fitter, which is why the pool exists
        // only if it allows concurrent fits.
        const auto fit = [&](int i) {
            const DetectedRect& record = detected_rects[static_cast<std::size_t>(i)];
            const fitter::QelKeyPoints eyes = fitter::QelKeyPoints::fromEyes(record.points[0], record.points[1]);
            const cv::Ptr<fitter::IShape> shape = _fitters[0]->fit(image, record.rect, eyes, longest_side);
            const fitter::QelKeyPoints landmarks = shape->getKeyPoints();
            QEL_ASSERT(!landmarks.empty(), 0);
            const fitter::ShapePose pose = shape->getPose();
            faces[static_cast<std::size_t>(i)].landmarks = landmarks;
            faces[static_cast<std::size_t>(i)].angles = {pose.roll, pose.yaw, pose.pitch};
        };
        // A single face gains nothing from the pool, so it is fitted on the calling thread, as
        // happens when the constructor made no pool.
        tflite::runEach(faces.size() < 2 ? nullptr : fit_pool_.get(), static_cast<int>(faces.size()), fit);
        return faces;
    }
    for (std::size_t i = 0; i < detected_rects.size(); ++i) {
        const DetectedRect& record = detected_rects[i];
        // This path starts from the eye points alone, so a detection without eyes fails the whole
        // call rather than being skipped.
        QEL_ASSERT(detected_rects[i].eyes_flag, 0);
        const fitter::FitByEyesResult fitted = fitter::fitByEyes(points_source, _fitters, image, longest_side,
                                                                 record.points[0], record.points[1]);
        faces[i].landmarks = fitted.keypoints;
        faces[i].angles = {fitted.roll, fitted.yaw, fitted.pitch};
    }
    return faces;
}

void CombinedFaceAndLandmarksDetector::resetHistory() { face_detector->resetHistory(); }
void CombinedFaceAndLandmarksDetector::setMinNeighbors(int v) { face_detector->setMinNeighbors(v); }
void CombinedFaceAndLandmarksDetector::setMinSize(double v) { face_detector->setMinSize(v); }
void CombinedFaceAndLandmarksDetector::setMaxSize(int v) { face_detector->setMaxSize(v); }
void CombinedFaceAndLandmarksDetector::setScaleFactor(double v) { face_detector->setScaleFactor(v); }
void CombinedFaceAndLandmarksDetector::setThreshold(double v) { face_detector->setThreshold(v); }

}  // namespace qel
