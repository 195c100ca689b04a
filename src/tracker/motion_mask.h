#pragma once
// Where a frame changed since the last detection: a mask at a scale where the smallest face
// searched is 10 pixels wide.
#include <memory>

#include <opencv2/core.hpp>

#include "image/image_t.h"

namespace facetrackerscommon {

// 1 where the small gray frame differs from `reference` by more than `threshold` (those
// pixels then update the reference). Empty (no restriction) for a negative threshold, on the
// first call and after a change of size, where the reference is (re)started.
cv::Mat detectMotion(cv::Mat& reference, const std::shared_ptr<imaget::ImageT>& image, cv::Size size, int threshold);

}  // namespace facetrackerscommon
