#pragma once
// A face crop aligned by two points. A pure function of its arguments; any thread.
#include <memory>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/matx.hpp>

#include "image/image_t.h"

namespace qel::preprocessors {

// The `size` crop of `source` warped (bilinear, border 0) by the similarity taking a_src to
// a_dst and b_src to b_dst: its gray matrix with `gray`, else its colour matrix.
cv::Mat cropByTwoPoints(const std::shared_ptr<imaget::ImageT>& source, const cv::Point2d& a_src,
                        const cv::Point2d& b_src, const cv::Size& size, const cv::Point2d& a_dst,
                        const cv::Point2d& b_dst, bool gray, bool antialias);

// The `size` crop of `source` warped by `map` (bilinear, border 0): gray or colour matrix.
cv::Mat cropByMap(const std::shared_ptr<imaget::ImageT>& source, const cv::Matx23f& map, const cv::Size& size,
                  bool gray, bool antialias);

// The `size` crop of `source`'s gray form warped by `map` (bilinear, border 0): the image is
// converted once (its gray form is cached) and only that plane is warped, for any number of crops.
cv::Mat grayCropByMap(const std::shared_ptr<imaget::ImageT>& source, const cv::Matx23f& map, const cv::Size& size,
                      bool antialias);

}  // namespace qel::preprocessors
