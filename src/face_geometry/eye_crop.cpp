/*
 * Places the two eye centres on fixed crop positions and warps the image accordingly. The full
 * face and the band share one map and one warp call and differ just in output size, so a change to
 * the map affects both alike.
 */
#include "face_geometry/eye_crop.h"

#include <vector>

#include <opencv2/imgproc.hpp>

#include "face_geometry/similarity_fit.h"
#include "image/image_geometry.h"

namespace qel::crop_by_fda {

cv::Mat eyeCropTransform(const cv::Point2f& left_eye, const cv::Point2f& right_eye) {
    // The targets are 63 pixels apart on one row: eyes 126 image pixels apart give a step of 2
    // image pixels per crop pixel. The order matters, as swapped eyes turn the crop by 180
    // degrees.
    const std::vector<cv::Point2f> target = {{68, 29}, {131, 29}};
    cv::Mat transform = fitSimilarity(target, {left_eye, right_eye}, 10);
    transform.convertTo(transform, CV_32F);
    return transform;
}

namespace {
cv::Mat eyeAligned(const cv::Mat& image, const cv::Point2f& left_eye, const cv::Point2f& right_eye, const cv::Size& size) {
    cv::Mat face;
    imaget::warpAffinePlane(image, face, cv::Matx23f(eyeCropTransform(left_eye, right_eye)), size, false,
                            cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, cv::Scalar());
    return face;
}
}  // namespace

cv::Mat eyeAlignedFace(const cv::Mat& image, const cv::Point2f& left_eye, const cv::Point2f& right_eye) {
    return eyeAligned(image, left_eye, right_eye, cv::Size(kEyeFaceSide, kEyeFaceSide));
}

cv::Mat eyeAlignedBand(const cv::Mat& image, const cv::Point2f& left_eye, const cv::Point2f& right_eye) {
    return eyeAligned(image, left_eye, right_eye, kEyeBandSize);
}

}  // namespace qel::crop_by_fda
