/*
 * Recovers a head pose from 2-D image points and the matching 3-D model points. The constructor
 * inverts the model matrix once; estimate then repeats a linear solve, each round using the pose
 * just found to correct the image points for perspective, until the correction factors settle. It
 * ends by turning the two solved rows and their cross product into a translation and three angles.
 */
#include "fitter/esr/posit_pose_estimator.h"

#include <cmath>

#include <opencv2/core.hpp>

#include "utils/rassert/error.h"

namespace qel::fitter {
namespace {

// When the limit is reached first, the last round's pose is returned all the same.
constexpr int kMaxIterations = 32;
constexpr double kConvergence = 1e-8;

}  // namespace

PositPoseEstimator::PositPoseEstimator(const cv::Mat& model_points) : _model(model_points.clone()) {
    if (!_model.empty()) cv::invert(_model, _pseudo_inverse, cv::DECOMP_SVD);
}

std::optional<PositPose> PositPoseEstimator::estimate(const std::vector<cv::Point2f>& image_points, double focal_length,
                                                      const cv::Point2d& principal_point) const {
    const int n = _model.rows;
    QEL_ASSERT(static_cast<int>(image_points.size()) == n, 0xe575de5f);
    if (n == 0) return std::nullopt;
    std::vector<double> x(static_cast<std::size_t>(n));
    std::vector<double> y(static_cast<std::size_t>(n));
    for (int p = 0; p < n; ++p) {
        x[p] = image_points[p].x - principal_point.x;
        y[p] = image_points[p].y - principal_point.y;
    }
    // Factors of 1 treat all model points as equally deep, which gives the first round's starting
    // pose.
    std::vector<double> w(static_cast<std::size_t>(n), 1.0);
    std::vector<double> next_w(static_cast<std::size_t>(n));

    cv::Vec3d i_axis, j_axis, k_axis;
    double i4 = 0, j4 = 0, scale = 0, z0 = 0;
    for (int iteration = 0; iteration < kMaxIterations; ++iteration) {
        cv::Vec4d big_i(0, 0, 0, 0), big_j(0, 0, 0, 0);
        for (int r = 0; r < 4; ++r) {
            const float* b = _pseudo_inverse.ptr<float>(r);
            for (int p = 0; p < n; ++p) {
                big_i[r] += b[p] * (w[p] * x[p]);
                big_j[r] += b[p] * (w[p] * y[p]);
            }
        }
        const cv::Vec3d i_vec(big_i[0], big_i[1], big_i[2]);
        const cv::Vec3d j_vec(big_j[0], big_j[1], big_j[2]);
        const double i_norm = cv::norm(i_vec);
        const double j_norm = cv::norm(j_vec);
        // Image points that all lie on the principal point give zero vectors, which cannot be
        // normalized.
        if (!(std::isfinite(i_norm) && std::isfinite(j_norm) && i_norm > 0 && j_norm > 0)) return std::nullopt;
        const double s_i = 1 / i_norm;
        const double s_j = 1 / j_norm;
        i_axis = s_i * i_vec;
        j_axis = s_j * j_vec;
        k_axis = i_axis.cross(j_axis);
        i4 = big_i[3];
        j4 = big_j[3];
        scale = (s_i + s_j) / 2;
        z0 = scale * focal_length;

        double change = 0;
        for (int p = 0; p < n; ++p) {
            const float* m = _model.ptr<float>(p);
            // The factor is a point's depth divided by the origin's: 100 units along k with z0 =
            // 1000 gives 1.1.
            next_w[p] = 1 + k_axis[0] * m[0] / z0 + k_axis[1] * m[1] / z0 + k_axis[2] * m[2] / z0;
            change += (w[p] - next_w[p]) * (w[p] - next_w[p]);
        }
        if (std::sqrt(change) < kConvergence) break;
        w.swap(next_w);
    }
    return PositPose{i4 * scale,
                     j4 * scale,
                     z0,
                     std::atan2(j_axis[0], i_axis[0]),
                     std::atan2(-k_axis[0], std::sqrt(k_axis[1] * k_axis[1] + k_axis[2] * k_axis[2])),
                     std::atan2(k_axis[1], k_axis[2])};
}

}  // namespace qel::fitter
