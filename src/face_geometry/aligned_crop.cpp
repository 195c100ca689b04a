/*
 * Turns a landmark set into a crop-to-image map and warps the image with it. alignedCropMap checks
 * that the landmarks carry what the crop type needs and puts them in the form getCropTransform
 * takes. alignedCrop uses that one map both for the returned transform and for the pixels, so the
 * two agree.
 */
#include "face_geometry/aligned_crop.h"

#include <opencv2/imgproc.hpp>

#include "image/image_builders.h"
#include "image/image_geometry.h"
#include "utils/rassert/error.h"

namespace qel::crop_by_fda {

cv::Mat alignedCropMap(const qel::fitter::QelKeyPoints& keypoints, int crop_size, CropType crop_type,
                       bool construct_fda_kps) {
    if (!construct_fda_kps) {
        QEL_ASSERT(keypoints.points_source == qel::fitter::QelKeyPoints::PS_FDA, 0x57d04e12);
    }
    cv::Point3f top(0, 0, 0);
    cv::Point3f front(0, 0, 0);
    if (crop_type != FACE_CROP_INSIGHTFACE) {
        QEL_ASSERT(keypoints.with_points_visibility, 0x031a4502);
    }
    if (crop_type != FACE_CROP_INSIGHTFACE && crop_type != MASK_CROP) {
        QEL_ASSERT(keypoints.with_directions, 0x428d5a98);
        // Reorders the axes to (x, z, -y): a top direction of (0, -1, 0), up where y runs down,
        // becomes (0, 0, 1), which fits the z-up face model.
        const auto axes = [](const cv::Point3f& d) { return cv::Point3f(d.x, d.z, -d.y); };
        top = axes(keypoints.top_direction);
        front = axes(keypoints.front_direction);
    }

    std::vector<cv::Point2f> points;
    std::vector<float> visibilities;
    for (const auto& p : keypoints.points) {
        points.push_back(p.toPoint2f());
        // The zeros keep this list as long as the points, as getCropTransform checks; just the
        // five-point crop gets here without visibilities, and it does not read them.
        visibilities.push_back(keypoints.with_points_visibility ? p.visibility_score : 0.f);
    }
    return getCropTransform(points, visibilities, top, front, crop_size, 0, crop_type, construct_fda_kps);
}

cv::Mat alignedCrop(const cv::Mat& image, const qel::fitter::QelKeyPoints& keypoints, int crop_size,
                    CropType crop_type, cv::Mat& transform, bool construct_fda_kps, bool antialias) {
    const cv::Mat map = alignedCropMap(keypoints, crop_size, crop_type, construct_fda_kps);
    map.convertTo(transform, CV_64F);

    const auto source = imaget::fromMat(image, false, true);
    const auto crop = imaget::warpAffine(false, source, map, cv::Size(crop_size, crop_size), antialias,
                                         cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT,
                                         cv::Scalar::all(0));
    return crop->getOriginal();
}

}  // namespace qel::crop_by_fda
