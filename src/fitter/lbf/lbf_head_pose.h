#pragma once
// Head rotation from LBF landmarks: a scaled orthographic projection of the model's 3-D
// reference points fitted to their landmarks, made orthonormal.
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

namespace qel::lbf {

class LbfModel;

// Position, in the pose point set, of the landmark paired with each reference point.
constexpr int kPosePointOfReference[8] = {11, 14, 17, 20, 6, 8, 10, 9};
// Position of the pose anchor in the pose point set.
constexpr int kPoseAnchor = 7;
// Points a pose point set needs for the pairing and the anchor.
constexpr std::size_t kPosePointCount = 21;

// The 3 x 3 CV_32F rotation; `pose_points` holds at least kPosePointCount points and the model
// at least one reference point.
cv::Mat estimateHeadPose(const LbfModel& model, const std::vector<cv::Point2f>& pose_points);
// Rotation whose first two columns are the 3 x 2 projection's columns made unit length and
// turned, half each, until perpendicular.
cv::Mat rotationFromProjection(const cv::Mat& projection);

}  // namespace qel::lbf
