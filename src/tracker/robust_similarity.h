#pragma once
// Similarity fit (rotation, uniform scale, translation) of point pairs by iteratively
// re-weighted least squares, each pair weighted by the inverse of its residual distance.
#include <vector>

#include <opencv2/core.hpp>

namespace facetrackerscommon {

// [a b tx; -b a ty; 0 0 1] mapping prevPts onto nextPts after `iterations` re-weighting
// passes. Optional outputs: the model's prediction of every next point, and the flags of
// the pairs that fit (selectGoodPoints on the prediction errors).
cv::Matx33f M_estimator(const std::vector<cv::Point2f>& prevPts, const std::vector<cv::Point2f>& nextPts,
                        int iterations, std::vector<bool>* goodPoints = nullptr,
                        std::vector<cv::Point2f>* predictedPts = nullptr);

// Flags the errors not above d + 2 (d - m): m the smallest, d the one of rank n / 2.
void selectGoodPoints(const std::vector<float>& errors, std::vector<bool>& goodPoints);

}  // namespace facetrackerscommon
