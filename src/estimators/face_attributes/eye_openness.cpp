/*
 * Scores how open each eye is, by two independent routes. The geometric one takes 40 iris points,
 * fitting them first when the caller passes none, and measureEye turns each half into a ratio of
 * vertical spans to eye width. The network one warps the face to a fixed crop, cuts out one region
 * per eye and has scoreRegion invert the network's closed-eye value. Both routes compare the score
 * with the caller's threshold by a strict greater-than, so a score equal to it gives false.
 */
#include "estimators/face_attributes/eye_openness.h"

#include <cmath>

#include <opencv2/imgproc.hpp>

#include "face_geometry/eye_crop.h"
#include "fitter/iris_fitter.h"
#include "image/image_geometry.h"
#include "image/image_t.h"
#include "utils/rassert/error.h"

namespace qel::faceattributes {
namespace {

constexpr std::size_t kIrisPoints = 40;
constexpr std::size_t kEyePoints = 20;

float distance(const fitter::QelKeyPoints::Point& a, const fitter::QelKeyPoints::Point& b) {
    return static_cast<float>(std::hypot(a.x - b.x, a.y - b.y));
}

// One eye's 20 points: -1 when not measured, else the clamped openness.
void measureEye(const fitter::QelKeyPoints::Point* eye, bool& verdict, float& score, float threshold) {
    score = -1;
    const bool at_origin = std::all_of(eye, eye + kEyePoints, [](const fitter::QelKeyPoints::Point& p) {
        return p.x == 0 && p.y == 0 && p.z == 0;
    });
    const float width = at_origin ? 0.0f : distance(eye[5], eye[13]);
    // Written as !(width > 0) so that a NaN width is rejected too; the division below needs a
    // positive, finite divisor.
    if (at_origin || !(width > 0) || !std::isfinite(width)) {
        // The score is still -1 here, so a threshold of -1 or more gives a false verdict.
        verdict = score > threshold;
        return;
    }
    // With a width of 30 and spans of 8, 10 and 8 this is 26 / 30 - 0.4, about 0.47. A sum of
    // spans up to 0.4 of the width ends as 0 and one from 1.4 widths up as 1.
    float openness = (distance(eye[7], eye[17]) + distance(eye[8], eye[16]) + distance(eye[9], eye[15])) / width - 0.4f;
    // NaN is caught before the clamp, which would turn it into 0; it counts as fully open instead.
    openness = std::isnan(openness) ? 1.0f : std::max(0.0f, std::min(openness, 1.0f));
    score = openness;
    verdict = openness > threshold;
}

}  // namespace

EyeOpenness::EyeOpenness(const std::string& model_path, const cnn::RuntimeSettings& settings)
    : _model_path(model_path), _settings(settings) {}

EyeOpenness::~EyeOpenness() = default;

void EyeOpenness::estimateEyesByIris(const fitter::QelKeyPoints& iris_keypoints,
                                     const std::shared_ptr<imaget::ImageT>& image, const cv::RotatedRect& rrect,
                                     const fitter::QelKeyPoints& keypoints, bool& left_verdict, bool& right_verdict,
                                     float& left_score, float& right_score, float angle, float threshold) {
    fitter::QelKeyPoints iris_set = iris_keypoints;
    if (iris_set.empty()) {
        if (!_fitter) {
            _fitter = std::make_shared<fitter::IrisFitter>(2, _model_path, _settings, false);
            ++_fitters_made;
        }
        // The result goes into the local copy, so the caller's empty set stays empty and the next
        // call without points fits again with the same fitter.
        iris_set = _fitter->fit(image, rrect, keypoints, angle)->getKeyPoints();
    }
    const std::vector<fitter::QelKeyPoints::Point>& iris_kps = iris_set.points;
    const std::size_t iris_keypoints_size = kIrisPoints;
    // measureEye reads 20 points from a bare pointer without a bound, so the two calls below rely
    // on exactly 40 being present.
    QEL_ASSERT(iris_keypoints_size == iris_kps.size(), 0x37fdc89d);
    measureEye(iris_kps.data(), left_verdict, left_score, threshold);
    measureEye(iris_kps.data() + kEyePoints, right_verdict, right_score, threshold);
}

const cv::Rect EyeOpennessCNN::kLeftRegion = crop_by_fda::kLeftEyeRegion;
const cv::Rect EyeOpennessCNN::kRightRegion = crop_by_fda::kRightEyeRegion;

EyeOpennessCNN::EyeOpennessCNN(const std::string& path, const std::string& model_name,
                               const cnn::RuntimeSettings& settings)
    : _network(path, model_name, settings, 0xc9c7df23, {1, input_size, input_size}, 0x1d4e6b72) {}

cv::Mat EyeOpennessCNN::faceCrop(const std::shared_ptr<imaget::ImageT>& image, const fitter::QelKeyPoints& keypoints) {
    const cv::Point2d left = keypoints.getPoint(fitter::QelKeyPoints::FF_LEFT_EYE);
    const cv::Point2d right = keypoints.getPoint(fitter::QelKeyPoints::FF_RIGHT_EYE);
    const cv::Mat transform = crop_by_fda::eyeCropTransform(cv::Point2f(static_cast<float>(left.x), static_cast<float>(left.y)),
                                                            cv::Point2f(static_cast<float>(right.x), static_cast<float>(right.y)));
    const cv::Mat cv_image = image->getGray();
    QEL_ASSERT(cv_image.type() == CV_8UC1, 0xe83b0011);
    // WARP_INVERSE_MAP makes OpenCV read the matrix as leading from crop to image coordinates.
    // Parts of the crop that fall outside the image become black.
    return imaget::warpAffine(true, image, transform, cv::Size(crop_by_fda::kEyeFaceSide, crop_by_fda::kEyeFaceSide), false, cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                              cv::BORDER_CONSTANT, cv::Scalar(0))
        ->getGray();
}

void EyeOpennessCNN::estimateEyesByImage(const std::shared_ptr<imaget::ImageT>& image,
                                         const fitter::QelKeyPoints& keypoints, bool& left_verdict, bool& right_verdict,
                                         float& left_score, float& right_score, float threshold) {
    const cv::Mat crop = faceCrop(image, keypoints);
    left_score = scoreRegion(crop(kLeftRegion));
    right_score = scoreRegion(crop(kRightRegion));
    left_verdict = left_score > threshold;
    right_verdict = right_score > threshold;
}

float EyeOpennessCNN::scoreRegion(const cv::Mat& region) {
    cv::Mat eye_crop_prepared;
    if (region.channels() == 3) cv::cvtColor(region, eye_crop_prepared, cv::COLOR_BGR2GRAY);
    else eye_crop_prepared = region.clone();
    QEL_ASSERT(eye_crop_prepared.type() == CV_8UC1, 0xe83b0011);
    // Converted to float before the resize, so that interpolated values are not rounded back to 8
    // bits.
    eye_crop_prepared.convertTo(eye_crop_prepared, CV_32F, 1, 0);
    cv::resize(eye_crop_prepared, eye_crop_prepared, cv::Size(input_size, input_size), 0, 0, cv::INTER_LINEAR);
    QEL_ASSERT(eye_crop_prepared.size() == cv::Size(input_size, input_size), 0xb4bb9cc1);
    cv::Scalar mean, deviation;
    cv::meanStdDev(eye_crop_prepared, mean, deviation);
    // A constant region standardises to zeros.
    const double scale = deviation[0] > 0 ? 1.0 / deviation[0] : 0.0;
    // Gives the region zero mean and unit deviation: with mean 100 and deviation 20, a pixel of
    // 140 becomes 2.
    eye_crop_prepared = (eye_crop_prepared - mean[0]) * scale;
    QEL_ASSERT(eye_crop_prepared.rows == input_size && eye_crop_prepared.cols == input_size, 0xa1f68c41);
    QEL_ASSERT(eye_crop_prepared.type() == CV_32FC1, 0xab6e06c1);
    // The network gets only a pointer to the first float, so the rows must follow each other
    // without gaps.
    QEL_ASSERT(eye_crop_prepared.isContinuous(), 0x8ceebc21);
    const float p = _network.run(eye_crop_prepared.ptr<float>());
    // Checked before the clamp, because min would turn a positive infinity into an ordinary 1.
    requireFiniteOutput(p);
    return 1.0f - std::min(p, 1.0f);
}

}  // namespace qel::faceattributes
