#pragma once
// The head-tracking methods: each moves the heads from the previous frame to the current one
// (both 8-bit BGR) in place, and may erase heads it cannot follow.
#include <vector>

#include <opencv2/core.hpp>

#include "tracker/legacy/face_head.h"

namespace libkoratracker {

// Pyramidal Lucas-Kanade flow of every head's features in one crop that holds the heads'
// search rectangles (`searchMarginFactor` of the larger frame side around each); a head with
// fewer than 5 followed points or a failed rigid fit is erased.
void trackHeadsLK(const cv::Mat& prev, const cv::Mat& cur, std::vector<FaceHead>& heads, float searchMarginFactor);

}  // namespace libkoratracker
