#pragma once
// Rectangle grouping of the LBF face detector: clusters of similar rectangles averaged into
// one, with per-rectangle scores and shapes merged alongside.
#include <cstdint>
#include <vector>

#include <opencv2/core/types.hpp>

namespace qel::lbf {

// Clusters `rectangles` by OpenCV's similar-rectangles rule at `eps` and replaces every list
// given by one entry per kept cluster: the mean rectangle (rounded to nearest even), its
// count (weights, an output), its mean score and its point-wise mean shape. A cluster is kept
// when it has at least `group_threshold` members and lies inside no cluster of more than
// `group_threshold` members that is also larger than max(3, its own count) (or when it has
// fewer than 3 members). Fails before any list changes when a given list's size differs from
// the rectangles' or the shapes differ in length.
void groupRectangles(std::vector<cv::Rect>& rectangles, std::int32_t group_threshold, std::vector<std::int32_t>* weights,
                     std::vector<float>* scores, std::vector<std::vector<cv::Point2f>>* shapes, double eps);

}  // namespace qel::lbf
