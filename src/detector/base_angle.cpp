/*
 * Turns or copies a frame by params.base_angle and maps rectangles found in the result back, so
 * both functions must be given the same code.
 */
#include "detector/base_angle.h"

#include <opencv2/core.hpp>

#include "image/image_builders.h"
#include "image/image_t.h"
#include "utils/rassert/error.h"

namespace qel::detector {

std::shared_ptr<imaget::ImageT> rotateImageByBaseAngle(const std::shared_ptr<imaget::ImageT>& image,
                                                       const DetectionParams& params) {
    QEL_ASSERT(image, 0x3c1b7e52);
    const cv::Mat source = image->colored ? image->getBGR() : image->getGray();
    cv::Mat turned;
    switch (params.base_angle) {
        case 1:
            // A transpose alone mirrors the frame; the left-right flip makes it a clockwise turn,
            // and the top-bottom flip of code 2 a counter-clockwise one.
            cv::transpose(source, turned);
            cv::flip(turned, turned, 1);
            break;
        case 2:
            cv::transpose(source, turned);
            cv::flip(turned, turned, 0);
            break;
        case 3:
            cv::flip(source, turned, -1);
            break;
        default:
            turned = source.clone();
    }
    return imaget::fromMat(turned, false, image->stable_results);
}

// W and H are the turned size, so for codes 1 and 2 W is the height before the turn. With code 1 a
// 640 by 480 frame becomes 480 by 640, and {100, 50, 30, 40} maps back to {50, 480 - 100 - 30 =
// 350, 40, 30}.
cv::Rect rotateRectBack(const std::shared_ptr<imaget::ImageT>& turned, const cv::Rect& rect,
                        const DetectionParams& params) {
    QEL_ASSERT(turned, 0x3c1b7e53);
    const int W = turned->cols;
    const int H = turned->rows;
    switch (params.base_angle) {
        case 1:
            return {rect.y, W - rect.x - rect.width, rect.height, rect.width};
        case 2:
            return {H - rect.y - rect.height, rect.x, rect.height, rect.width};
        case 3:
            return {W - rect.x - rect.width, H - rect.y - rect.height, rect.width, rect.height};
        default:
            return rect;
    }
}

}  // namespace qel::detector
