/*
 * Cuts a crop of a requested size out of an image with one affine warp, filling with zeros where
 * the source has no pixels. Two point pairs are first reduced to a map and then follow the same
 * path as a ready-made map; the gray-form crop has a warp call of its own.
 */
#include "preprocessors/crop_by_two_points.h"

#include <opencv2/imgproc.hpp>

#include "image/image_geometry.h"
#include "utils/rassert/error.h"
#include "utils/similarity_transform.h"

namespace qel::preprocessors {

cv::Mat cropByTwoPoints(const std::shared_ptr<imaget::ImageT>& source, const cv::Point2d& a_src,
                        const cv::Point2d& b_src, const cv::Size& size, const cv::Point2d& a_dst,
                        const cv::Point2d& b_dst, bool gray, bool antialias) {
    QEL_ASSERT(source, 0);
    const cv::Mat transform = utils::similarityTransformByTwoPoints(a_src, b_src, a_dst, b_dst);
    // The constructor reads six consecutive floats from the pointer, so the transform must be a
    // continuous 2x3 float matrix.
    return cropByMap(source, cv::Matx23f(transform.ptr<float>()), size, gray, antialias);
}

cv::Mat cropByMap(const std::shared_ptr<imaget::ImageT>& source, const cv::Matx23f& map, const cv::Size& size,
                  bool gray, bool antialias) {
    QEL_ASSERT(source, 0);
    const auto crop = imaget::warpAffine(gray, source, map, size, antialias, cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                                         cv::Scalar(0, 0, 0, 0));
    // The matrix picked here must match the gray flag given to the warp above.
    return gray ? crop->getGray() : crop->getColor();
}

cv::Mat grayCropByMap(const std::shared_ptr<imaget::ImageT>& source, const cv::Matx23f& map, const cv::Size& size,
                      bool antialias) {
    QEL_ASSERT(source, 0);
    return imaget::warpGrayForm(source, map, size, antialias, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
}

}  // namespace qel::preprocessors
