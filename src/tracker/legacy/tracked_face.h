#pragma once
// Records the legacy tracker hands out and takes back.
#include <cstdint>
#include <vector>

#include <opencv2/core/types.hpp>

#include "keypoints/qel_keypoints.h"

namespace libkoratracker {

struct TrackedFace {
    cv::RotatedRect face;
    std::int32_t id = -1;
    bool occluded = false;
    std::int32_t frame_delay = 0;  // frames before the current one
    qel::fitter::QelKeyPoints keypoints;
};

// Landmarks fitted on a head, in tracker coordinates: (x, y, weight 1) per point.
struct FittedPoints {
    std::int32_t id = -1;
    std::vector<cv::Point3f> points;
};

}  // namespace libkoratracker
