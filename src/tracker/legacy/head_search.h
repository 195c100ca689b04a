#pragma once
// Search rectangles of heads, shared by the head-tracking methods.
#include <opencv2/core.hpp>

#include "tracker/legacy/face_head.h"

namespace libkoratracker {

// Bounding rectangle of the head (or a 2 x 2 rectangle at its centre), united with that of
// its predicted place `motion` x `transform` when asked, grown by `margin` on every side.
cv::Rect headSearchRect(const FaceHead& head, int margin, bool withPrediction, bool centreOnly);

// Larger side of the head's rotated rectangle.
float headSize(const cv::Mat& transform);

}  // namespace libkoratracker
