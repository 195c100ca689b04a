/*
 * Recovers a head rotation from landmarks paired with 3-D reference points. Both point sets are
 * centred, which removes the translation, and a 3 x 2 projection is fitted by least squares.
 * rotationFromProjection then drops the scale and completes the matrix.
 */
#include "fitter/lbf/lbf_head_pose.h"

#include <cmath>

#include <opencv2/core.hpp>

#include "fitter/lbf/lbf_model.h"

namespace qel::lbf {
namespace {

// The vector must not be zero, as its length is the divisor.
cv::Vec3f unit(const cv::Vec3f& v) {
    const float length = std::sqrt(v.dot(v));
    return v / length;
}

}  // namespace

cv::Mat estimateHeadPose(const LbfModel& model, const std::vector<cv::Point2f>& pose_points) {
    // At most eight: the pairing table has eight entries, and the model reader refuses more
    // reference points than that.
    const int n = static_cast<int>(model.reference_points.size());
    float mean_x = 0;
    float mean_y = 0;
    cv::Point3f mean3(0, 0, 0);
    for (int i = 0; i < n; ++i) {
        const cv::Point2f& q = pose_points[static_cast<std::size_t>(kPosePointOfReference[i])];
        mean_x += q.x;
        mean_y += q.y;
        mean3 += model.reference_points[static_cast<std::size_t>(i)];
    }
    mean_x /= static_cast<float>(n);
    mean_y /= static_cast<float>(n);
    mean3 /= static_cast<float>(n);

    cv::Mat points3(n, 3, CV_32F);
    cv::Mat points2(n, 2, CV_32F);
    for (int i = 0; i < n; ++i) {
        const cv::Point2f& q = pose_points[static_cast<std::size_t>(kPosePointOfReference[i])];
        const cv::Point3f p = model.reference_points[static_cast<std::size_t>(i)] - mean3;
        points3.at<float>(i, 0) = p.x;
        points3.at<float>(i, 1) = p.y;
        points3.at<float>(i, 2) = p.z;
        points2.at<float>(i, 0) = q.x - mean_x;
        points2.at<float>(i, 1) = mean_y - q.y;  // vertical axis turned upward
    }
    cv::Mat pseudo_inverse;
    // The SVD gives a pseudo-inverse for a matrix that is not square, and also when the reference
    // points lie in one plane. Its 3 x n result times the n x 2 points yields the 3 x 2
    // projection.
    cv::invert(points3, pseudo_inverse, cv::DECOMP_SVD);
    const cv::Mat projection = pseudo_inverse * points2;
    return rotationFromProjection(projection);
}

cv::Mat rotationFromProjection(const cv::Mat& projection) {
    const cv::Matx32f m(projection);
    float sum_squares = 0;
    for (int i = 0; i < 6; ++i) sum_squares += m.val[i] * m.val[i];
    // Two perpendicular columns of length s have squares summing to 2 * s * s, so half the sum
    // gives s back: (2, 0, 0) and (0, 2, 0) sum to 8 and give 2.
    const float scale = static_cast<float>(std::sqrt(static_cast<double>(sum_squares) / 2));
    const cv::Vec3f a = unit(cv::Vec3f(m(0, 0), m(1, 0), m(2, 0)) / scale);
    const cv::Vec3f b = unit(cv::Vec3f(m(0, 1), m(1, 1), m(2, 1)) / scale);

    // Each column turned by half the angle that separates them from a right angle, about their normal.
    const float theta = static_cast<float>(-(CV_PI / 2 - std::acos(a.dot(b))) / 2);
    // Columns 80 degrees apart give theta = -5 degrees. The negative turn about a x b moves a away
    // from b, and the transposed matrix moves b the opposite way.
    const float s = std::sin(theta);
    const float c = std::cos(theta);
    const cv::Vec3f n = a.cross(b);
    const cv::Matx33f cross_matrix(0, -n[2], n[1], n[2], 0, -n[0], -n[1], n[0], 0);
    const cv::Matx33f turn = c * cv::Matx33f::eye() + s * cross_matrix + (1 - c) * (cv::Matx31f(n) * cv::Matx13f(n[0], n[1], n[2]));
    const cv::Vec3f a_turned = turn * a;
    const cv::Vec3f b_turned = turn.t() * b;
    // The cross product makes the third column perpendicular to both others and the system
    // right-handed.
    const cv::Vec3f third = a_turned.cross(b_turned);

    cv::Mat rotation(3, 3, CV_32F);
    for (int r = 0; r < 3; ++r) {
        rotation.at<float>(r, 0) = a_turned[r];
        rotation.at<float>(r, 1) = b_turned[r];
        rotation.at<float>(r, 2) = third[r];
    }
    return rotation;
}

}  // namespace qel::lbf
