#pragma once
// The affine transform of a key-point face crop. A pure function; any thread.
#include <cstdint>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace qel::crop_by_fda {

enum CropType : std::int32_t {
    FACE_CROP_FULL = 0,         // centred on the face, side from the head's top direction
    FACE_CROP_EYE = 1,          // centred on the more visible eye
    FACE_CROP_LOWER = 2,        // centred on the nose and mouth
    FACE_CROP_INSIGHTFACE = 3,  // five points fitted to a fixed template
    MASK_CROP = 4,              // the eye line and the mouth line fitted to a fixed template
};

// The 2 x 3 float map from crop pixels to image pixels (warp with it as an inverse map).
// `points` and `points_visibility` are the 21 FDA points unless `construct_fda_kps`, which
// derives them from another layout (template crop types only). The directions are the
// landmark set's, given as (x, z, -y); types 0 to 2 use them.
cv::Mat getCropTransform(const std::vector<cv::Point2f>& points, const std::vector<float>& points_visibility,
                         const cv::Point3f& top_direction, const cv::Point3f& front_direction, int base_crop_size,
                         int crop_border_size, int crop_type, bool construct_fda_kps);

}  // namespace qel::crop_by_fda
