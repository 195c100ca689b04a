/*
 * Finds faces on a possibly shrunken image, merges detections whose eyes nearly coincide, then
 * fits landmarks and pose on the full-size image. Rectangles and eye points are scaled back before
 * fitting, so results are in the coordinates of the input image. The setters only change the
 * stored `params`, which `detect` hands to the engine on each call, so a new value takes effect at
 * the next detection.
 */
#include "capturer/lbf_face_detector_with_angles.h"

#include <algorithm>

#include "capturer/fit_by_eyes.h"
#include "detector/model_file.h"
#include "image/image_geometry.h"
#include "image/image_t.h"
#include "utils/rassert/error.h"
#include "utils/saturating_cast.h"

namespace qel {
namespace {

double distance(const cv::Point2d& a, const cv::Point2d& b) { return cv::norm(a - b); }

}  // namespace

// Greedy grouping: each face not yet taken opens a group and absorbs later faces close to the
// group's mean eyes. The result therefore depends on the order of `objects`. Fewer than two faces
// come back untouched, whatever `min_group` is.
std::vector<detector::DetectedFace> mergeByEyes(const std::vector<detector::DetectedFace>& objects, int min_group) {
    if (objects.size() < 2) return objects;
    for (std::size_t i = 0; i < objects.size(); ++i) QEL_ASSERT(objects[i].eyes_flag, 0);
    std::vector<bool> taken(objects.size(), false);
    std::vector<detector::DetectedFace> merged;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        if (taken[i]) continue;
        cv::Point2d left_sum = objects[i].left_eye, right_sum = objects[i].right_eye;
        cv::Point2d left = left_sum, right = right_sum;
        int count = 1;
        for (std::size_t k = i + 1; k < objects.size(); ++k) {
            if (taken[k]) continue;
            // The tolerance is 30% of the mean eye distance: with eyes 60 pixels apart, both eyes
            // must lie less than 18 pixels from the means. It is recomputed for each candidate
            // because the means move as the group grows.
            const double d = 0.3 * distance(left, right);
            if (distance(left, objects[k].left_eye) < d && distance(right, objects[k].right_eye) < d) {
                taken[k] = true;
                ++count;
                left_sum += cv::Point2d(objects[k].left_eye);
                right_sum += cv::Point2d(objects[k].right_eye);
                left = left_sum / count;
                right = right_sum / count;
            }
        }
        // `detect` passes 0, so there even a single detection is kept.
        if (count < min_group) continue;
        // Only the eyes are averaged; the rectangle and the other fields are those of the group's
        // first face.
        detector::DetectedFace face = objects[i];
        face.left_eye = left;
        face.right_eye = right;
        merged.push_back(face);
    }
    return merged;
}

LBFFaceDetectorWithAngles::LBFFaceDetectorWithAngles(std::int32_t points_source,
                                                     const std::vector<cv::Ptr<fitter::IFitter>>& fitters,
                                                     const detector::DetectionParams& params,
                                                     const std::string& lbf_detector_file, int max_width,
                                                     int max_height)
    : points_source(points_source),
      detector_loader(lbf_detector_file),
      params(params),
      _fitters(fitters),
      max_image4detector_size(max_width, max_height) {
    // `fitByEyes` needs at least one fitter and no null entries, so a bad list fails here and not
    // at the first face.
    QEL_ASSERT(_fitters.size() > 0, 0);
    for (std::size_t i = 0; i < _fitters.size(); ++i) QEL_ASSERT(_fitters[i], 0);
}

std::vector<FaceWithLandmarks> LBFFaceDetectorWithAngles::detect(const std::shared_ptr<imaget::ImageT>& image) {
    const int rows = image->rows, cols = image->cols;
    // The sum of both limits is compared with rows plus columns, in 64 bits to avoid overflow.
    // Limits of 640 and 480 give 1120, so a 1920 by 1080 image is scaled by 1120 / 3000, about
    // 0.37. One side may still exceed its own limit.
    const long long limit = static_cast<long long>(max_image4detector_size.width) + max_image4detector_size.height;
    const bool shrink = static_cast<long long>(rows) + cols > limit;
    const float e = shrink ? static_cast<float>(limit) / static_cast<float>(rows + cols) : 1.f;
    const cv::Ptr<detector::FaceDetector> engine = detector_loader.get();
    QEL_ASSERT_BARE(engine, 0x85d781b8);
    const std::vector<detector::DetectedFace> detected =
        mergeByEyes(engine->detect(shrink ? imaget::scale(image, e) : image, params, cv::Mat()), 0);
    const float inv = 1.f / e;
    // Taken from the original image, because the fitters get that one and not the shrunken copy.
    const float longest_side = static_cast<float>(std::max(rows, cols));
    std::vector<FaceWithLandmarks> faces(detected.size());
    for (std::size_t i = 0; i < detected.size(); ++i) {
        const cv::Rect& r = detected[i].rect;
        FaceWithLandmarks& face = faces[i];
        face.id = -1;
        face.rrect = cv::RotatedRect(
            cv::Point2f(static_cast<float>(r.x + r.width / 2.0), static_cast<float>(r.y + r.height / 2.0)) * inv,
            cv::Size2f(static_cast<float>(r.width) * inv, static_cast<float>(r.height) * inv), 0);
        // `mergeByEyes` skips this check when there is only one face.
        QEL_ASSERT(detected[i].eyes_flag, 0);
        const fitter::FitByEyesResult fitted = fitter::fitByEyes(points_source, _fitters, image, longest_side,
                                                                 detected[i].left_eye * inv, detected[i].right_eye * inv);
        face.landmarks = fitted.keypoints;
        // This order is a contract: `FLDCapturer::captureImpl` picks the angles by index.
        face.angles = {fitted.roll, fitted.yaw, fitted.pitch};
    }
    return faces;
}

void LBFFaceDetectorWithAngles::setMinNeighbors(int v) { params.min_neighbors = v; }
void LBFFaceDetectorWithAngles::setMinSize(double v) {
    const int side = qel::utils::truncateToInt32(v);
    params.min_size = cv::Size(side, side);
}
void LBFFaceDetectorWithAngles::setMaxSize(int v) { params.max_size = cv::Size(v, v); }
void LBFFaceDetectorWithAngles::setScaleFactor(double v) { params.scale_factor = static_cast<float>(v); }
void LBFFaceDetectorWithAngles::setThreshold(double v) { params.threshold = static_cast<float>(v); }

}  // namespace qel
