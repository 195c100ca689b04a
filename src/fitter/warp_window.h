#pragma once
// A window of a bilinear affine warp, computed alone.
#include <opencv2/core/mat.hpp>
#include <opencv2/core/matx.hpp>

namespace qel::fitter {

// The pixels `window` of cv::warpAffine(src, inverse_map, size, INTER_LINEAR | WARP_INVERSE_MAP,
// BORDER_CONSTANT, 0) for any output size that contains the window, byte for byte: each
// output pixel takes OpenCV's own fixed-point source position and is sampled by cv::remap,
// without the rest of the output being computed. `src`: 8-bit, 1 or 3 channels.
cv::Mat warpAffineWindow(const cv::Mat& src, const cv::Matx23f& inverse_map, const cv::Rect& window);

}  // namespace qel::fitter
