#pragma once
// A square face crop aligned by the face's landmarks, in the pixel format of the input.
// A pure function of its arguments; any thread.
#include <opencv2/core/mat.hpp>

#include "keypoints/qel_keypoints.h"
#include "face_geometry/crop_transform.h"

namespace qel::crop_by_fda {

// Cuts a crop_size x crop_size crop (crop_size even) out of an 8-bit gray or BGR continuous
// `image`. `transform` receives the 2 x 3 double map from crop to image pixels, written
// before the warp. The key points must be FDA points unless `construct_fda_kps`; crop types
// other than FACE_CROP_INSIGHTFACE need point visibilities, types 0 to 2 also directions.
cv::Mat alignedCrop(const cv::Mat& image, const qel::fitter::QelKeyPoints& keypoints, int crop_size,
                    CropType crop_type, cv::Mat& transform, bool construct_fda_kps, bool antialias);

// The 2 x 3 float map from crop to image pixels that alignedCrop warps with, with its checks.
cv::Mat alignedCropMap(const qel::fitter::QelKeyPoints& keypoints, int crop_size, CropType crop_type,
                       bool construct_fda_kps);

}  // namespace qel::crop_by_fda
