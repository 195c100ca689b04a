#pragma once
// Landmarks fitted by two eye points with a list of fitters: the first fitter's whole set and
// head pose, the later fitters' points appended without features.
#include <cstdint>
#include <vector>

#include "fitter/fitter.h"

namespace qel::fitter {

struct FitByEyesResult {
    QelKeyPoints keypoints;
    float roll = 0, yaw = 0, pitch = 0;  // radians, the first fitter's pose
};

// `points_source` is required of a single fitter's set and given to the combined one.
FitByEyesResult fitByEyes(std::int32_t points_source, const std::vector<cv::Ptr<IFitter>>& fitters,
                          const ImagePtr& image, float longest_side, const cv::Point2f& left_eye,
                          const cv::Point2f& right_eye);

}  // namespace qel::fitter
