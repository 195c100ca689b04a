#pragma once
// Robust similarity fit between two point lists. A pure function; any thread.
#include <vector>

#include <opencv2/core/mat.hpp>

namespace qel::crop_by_fda {

// The 2 x 3 float matrix [[a, b, tx], [-b, a, ty]] of the similarity transform that maps
// `source` onto `destination` (same length, at least 2) by weighted least squares, refitted
// `rounds` times with weights 1 / (median residual + residual).
cv::Mat fitSimilarity(const std::vector<cv::Point2f>& source, const std::vector<cv::Point2f>& destination, int rounds);

}  // namespace qel::crop_by_fda
