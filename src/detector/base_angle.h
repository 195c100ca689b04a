#pragma once
// Turning a frame by the quarter-turn code `base_angle` before detection, and mapping a
// rectangle found in the turned frame back. Codes: 0 nothing, 1 a quarter turn clockwise,
// 2 a quarter turn counter-clockwise, 3 a half turn; any other code is treated like 0.
#include <memory>

#include "detector/detection_records.h"

namespace imaget {
class ImageT;
}

namespace qel::detector {

// A new image owning the turned BGR form of `image` (the gray form for a gray image); a copy
// for code 0.
std::shared_ptr<imaget::ImageT> rotateImageByBaseAngle(const std::shared_ptr<imaget::ImageT>& image,
                                                       const DetectionParams& params);

// `rect`, found in `turned`, in the coordinates of the unturned frame.
cv::Rect rotateRectBack(const std::shared_ptr<imaget::ImageT>& turned, const cv::Rect& rect,
                        const DetectionParams& params);

}  // namespace qel::detector
