/*
 * Marks the pixels whose grey level left a band around a stored reference, working on a reduced
 * frame. The caller keeps the reference between calls, and it is updated in place.
 */
#include "tracker/motion_mask.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "image/image_geometry.h"
#include "utils/rassert/error.h"

namespace facetrackerscommon {

cv::Mat detectMotion(cv::Mat& reference, const std::shared_ptr<imaget::ImageT>& image, cv::Size size, int threshold) {
    QEL_ASSERT_BARE(image, 0x06e351ac);
    if (threshold < 0) return cv::Mat();
    // Shrinks so that the shorter side of `size` spans about 10 pixels, never enlarging: a size of
    // 40 x 50 gives 0.25, and a 640 x 480 frame becomes 160 x 120.
    const float f = std::min(1.f, 10.f / static_cast<float>(std::min(size.width, size.height)));
    const cv::Size small(static_cast<int>(std::ceil(image->cols * f)), static_cast<int>(std::ceil(image->rows * f)));
    cv::Mat current;
    const bool warped = small != cv::Size(image->cols, image->rows);
    if (warped) {
        const cv::Matx23f toFull(static_cast<float>(image->cols) / small.width, 0, 0, 0,
                                 static_cast<float>(image->rows) / small.height, 0);
        current = imaget::warpAffine(true, image, toFull, small, false, cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                                     cv::BORDER_CONSTANT, cv::Scalar())
                      ->getGray();
    } else {
        current = image->getGray();
    }
    if (reference.size() != current.size() || reference.type() != CV_8UC1) {
        // A first frame or a changed size only sets the reference and yields an empty mask. The
        // unwarped grey image is cloned because the reference is written to later.
        reference = warped ? current : current.clone();
        return cv::Mat();
    }
    cv::Mat mask(current.size(), CV_8UC1);
    for (int y = 0; y < current.rows; ++y) {
        const std::uint8_t* now = current.ptr<std::uint8_t>(y);
        std::uint8_t* ref = reference.ptr<std::uint8_t>(y);
        std::uint8_t* out = mask.ptr<std::uint8_t>(y);
        for (int x = 0; x < current.cols; ++x) {
            const bool moved = now[x] < ref[x] - threshold || now[x] > ref[x] + threshold;
            out[x] = moved ? 1 : 0;
            // Still pixels keep their old reference, so slow drift adds up: with a threshold of 8,
            // levels 100, 103, 106, 109 count as motion at 109.
            if (moved) ref[x] = now[x];
        }
    }
    return mask;
}

}  // namespace facetrackerscommon
