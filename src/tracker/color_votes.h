#pragma once
// Finding a colour pattern again in a search image by its per-cluster vote maps: a
// translation (best cell of the cost map), optionally refined to a similarity by a random
// search.
#include <functional>

#include <opencv2/core.hpp>

#include "tracker/color_pattern.h"

namespace facetrackerscommon {

// The 2 x 3 map from pattern to search coordinates. The mask is consumed by the pattern's
// segmentation. Map cell (0, 0) stands for searchOrigin; searchSize is the map size.
cv::Matx23f trackByColorVotes(double angle, const cv::Mat& pattern, cv::Mat& mask, cv::Point origin,
                              const cv::Mat& search, cv::Point searchOrigin, cv::Size searchSize, int tolerance,
                              int significantClusters, int maxClusterPixels, int maxRadius, bool maskOnly,
                              bool quantized, bool useOriginalVotes, bool translationOnly, float* cost = nullptr);

// Similarity parameters: scale 1 + p0, angle p1 (radians), translation (p2, p3).
using SimilarityParams = cv::Vec4d;

// Sum over the clusters with a map and a positive reference vote of |vote - reference| /
// reference, the vote read bilinearly where the transform puts the cluster's box centre.
double votesCost(const SimilarityParams& p, const colorPattern& pattern, const std::vector<cv::Mat>& maps,
                 const std::vector<int>& referenceVotes, cv::Point searchOrigin);

// Random search from p over levels 1, 1/2, ... above `finalLevel`: candidates p + level
// range (2 rand()/2^31 - 1), a level ending after `trials` failures in a row. Returns the
// best cost; p becomes its parameters.
double minimizeRandomly(SimilarityParams& p, const cv::Vec4d& ranges, int trials, double finalLevel,
                        const std::function<double(const SimilarityParams&)>& cost);

}  // namespace facetrackerscommon
