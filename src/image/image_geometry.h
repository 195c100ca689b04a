#pragma once
// Crop, scale, mirror and affine warp of image containers. Each makes a new owned container
// from the source's original form, keeps YUV frames in YUV (luma and chroma planes handled
// apart) unless a cheaper route to a colour result exists, and carries the source's
// stable_results. The source is only read; any number of threads may use one source at once.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/matx.hpp>

#include "image/image_t.h"

namespace imaget {

// Upper bound of the pixels of any warp image, the anti-aliasing temporary included.
constexpr std::int64_t kMaxWarpPixels = std::int64_t{1} << 26;

// The window `crop` scaled by 0 < scale <= 1. A YUV source stays YUV (sizes rounded up to
// even), except that the whole frame scaled to about half becomes a half-size BGR image.
// The whole frame unchanged gives makeOwned(src).
std::shared_ptr<ImageT> cropAndScale(const std::shared_ptr<ImageT>& src, const cv::Rect& crop, float scale);

// cropAndScale of the whole frame.
std::shared_ptr<ImageT> scale(const std::shared_ptr<ImageT>& src, float scale);

// The original form mirrored left to right (YUV chroma pairs moved whole).
std::shared_ptr<ImageT> mirror(const std::shared_ptr<ImageT>& src);

// Warp into a container of dsize, `transform_m` used as OpenCV's affine warp uses it.
// With gray_is_enough an exact gray source (gray original, YUV luma, or a cached gray form
// when stable_results is off) gives a gray result; a colour result needs an even width.
std::shared_ptr<ImageT> warpAffine(bool gray_is_enough, const std::shared_ptr<ImageT>& src,
                                   const cv::Matx23f& transform_m, const cv::Size& dsize, bool antialias, int flags,
                                   int border_mode, const cv::Scalar& border_value);
// The same with a 2 x 3 CV_32FC1 matrix.
std::shared_ptr<ImageT> warpAffine(bool gray_is_enough, const std::shared_ptr<ImageT>& src, const cv::Mat& transform_m,
                                   const cv::Size& dsize, bool antialias, int flags, int border_mode,
                                   const cv::Scalar& border_value);

// The gray form of `src` (made once from the original and cached in the container) warped as
// warpAffine warps, with warpAffine's checks: gray results that never warp colour planes.
cv::Mat warpGrayForm(const std::shared_ptr<ImageT>& src, const cv::Matx23f& transform_m, const cv::Size& dsize,
                     bool antialias, int flags, int border_mode, const cv::Scalar& border_value);

// A window of an image's gray levels: its pixels, where they lie in the image, the image's size.
struct GrayWindow {
    cv::Mat pixels;
    cv::Point origin;
    cv::Size image_size;
};

// The window of src's gray levels that gray-form warps by these maps into their sizes read (each
// as warpGrayForm takes it, with a constant border), made once for all of them: a view of the
// gray form or a YUV frame's luma, else the original's window converted alone.
GrayWindow grayWindowFor(const std::shared_ptr<ImageT>& src, const std::vector<std::pair<cv::Matx23f, cv::Size>>& warps,
                         bool antialias, int flags);

// warpGrayForm with a constant border, reading from a window that grayWindowFor made for this
// map among others: the same levels as warpGrayForm gives.
cv::Mat warpGrayWindow(const GrayWindow& source, const cv::Matx23f& transform_m, const cv::Size& dsize,
                       bool antialias, int flags, const cv::Scalar& border_value);

// Warp of one plane. With antialias (flags 1 or 17) a downscale samples k x k points per output
// pixel on a supersampled grid, then area-resizes it to dsize; k grows with the scale of the map.
void warpAffinePlane(cv::InputArray source, cv::OutputArray destination, const cv::Matx23f& transform_m,
                     const cv::Size& dsize, bool antialias, int flags, int border_mode,
                     const cv::Scalar& border_value);

// Supersampling factor k of an inverse map: the least n >= 1 with rms scale <= 2n. Maps too
// large or not finite raise an error.
int antialiasFactor(const cv::Matx23f& inverse_map);

}  // namespace imaget
