#pragma once
// The face crop of the eye-openness models: a 200 x 200 crop with the eye centres on (68, 29)
// and (131, 29), and the 53 x 53 region of each eye in it. Pure functions; any thread.
#include <opencv2/core/mat.hpp>

namespace qel::crop_by_fda {

constexpr int kEyeFaceSide = 200;
inline const cv::Rect kLeftEyeRegion{40, 0, 53, 53};
inline const cv::Rect kRightEyeRegion{110, 0, 53, 53};

// The 2 x 3 float similarity map from the crop to the image (eye centres in image pixels),
// fitted with 10 reweighting rounds; warps apply it as the inverse map.
cv::Mat eyeCropTransform(const cv::Point2f& left_eye, const cv::Point2f& right_eye);

// The crop of `image` (any channels; 8-bit or float): bilinear, 0 outside the image.
cv::Mat eyeAlignedFace(const cv::Mat& image, const cv::Point2f& left_eye, const cv::Point2f& right_eye);

// The crop's top-left kEyeBandSize, which holds both eye regions: the same pixels as the whole
// crop's there (the warp maps each pixel on its own), at about a fifth of its work.
inline const cv::Size kEyeBandSize{kRightEyeRegion.x + kRightEyeRegion.width, kLeftEyeRegion.height};
cv::Mat eyeAlignedBand(const cv::Mat& image, const cv::Point2f& left_eye, const cv::Point2f& right_eye);

}  // namespace qel::crop_by_fda
