#pragma once
// The 21 FDA-layout points derived from a landmark set of another layout (31, 47, 101 or 470
// points). A pure function; any thread.
#include <vector>

#include <opencv2/core/types.hpp>

namespace qel::crop_by_fda {

// Fails for a point count without a construction table.
std::vector<cv::Point2f> constructFdaPoints(const std::vector<cv::Point2f>& points);

}  // namespace qel::crop_by_fda
