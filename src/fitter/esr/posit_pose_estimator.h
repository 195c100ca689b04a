#pragma once
// Head pose by POSIT: scaled orthographic projections of a 3-D model refined toward the
// perspective view of a pinhole camera. Built once from the model; estimating keeps no state.
#include <optional>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

namespace qel::fitter {

struct PositPose {
    // The model origin in camera coordinates, in the units of the model points.
    double x = 0;
    double y = 0;
    double z = 0;
    // About the camera's z, y and x axes of the rotation with rows i, j, k; radians.
    double about_z = 0;
    double about_y = 0;
    double about_x = 0;
};

class PositPoseEstimator {
public:
    // `model_points`: N x 4 CV_32F rows (X, Y, Z, 1); N is 0 or at least 4.
    explicit PositPoseEstimator(const cv::Mat& model_points);

    // The pose whose perspective view (focal length and principal point in pixels) gives
    // `image_points`, one per model point; none when a projection axis comes out zero or not
    // finite, or the model is empty.
    std::optional<PositPose> estimate(const std::vector<cv::Point2f>& image_points, double focal_length,
                                      const cv::Point2d& principal_point) const;

private:
    cv::Mat _model;           // A, N x 4
    cv::Mat _pseudo_inverse;  // B = pinv(A), 4 x N
};

}  // namespace qel::fitter
