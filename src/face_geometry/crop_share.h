#pragma once
// How much of a face crop the picture holds: the share of a crop's area that lies outside an
// image, for the crops the face blocks cut (axis-aligned boxes and squares, and regions of a
// warped crop). Pure functions; any thread.
#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

namespace qel::crop_by_fda {

// The share, 0 to 1, of the area of the axis-aligned `crop` (image pixels, any place) outside an
// image of `size`. Not a number for a crop of no area or of a coordinate that is not finite:
// the crop itself refuses those.
double shareOutside(const cv::Rect2d& crop, const cv::Size& size);

// The same for `region` of a warped crop: its corners carried into image pixels by the 2 x 3
// crop-to-image `transform` (the map a warp applies as its inverse map); 1 for corners carried
// beyond 10^7 pixels, where no image reaches.
double shareOutside(const cv::Mat& transform, const cv::Rect& region, const cv::Size& size);

}  // namespace qel::crop_by_fda
