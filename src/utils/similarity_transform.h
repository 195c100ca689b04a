#pragma once
// The similarity (rotation, uniform scale, translation) that carries two points onto two
// targets. A pure function; any thread.
#include <opencv2/core/mat.hpp>
#include <opencv2/core/matx.hpp>

namespace qel::utils {

// The 2 x 3 CV_32FC1 matrix [a b tx; -b a ty] with M (a_src, 1) = a_dst and M (b_src, 1) =
// b_dst, solved in float through the SVD pseudo-inverse, so coincident source points give
// the least-squares answer instead of a failure.
cv::Mat similarityTransformByTwoPoints(const cv::Point2d& a_src, const cv::Point2d& b_src,
                                       const cv::Point2d& a_dst, const cv::Point2d& b_dst);

// The same similarity in closed form in double precision, for maps that must hit their
// targets exactly (face cuts); coincident source points fail (code 0x53a7f246).
cv::Matx23d similarityTransformByTwoPointsExact(const cv::Point2d& a_src, const cv::Point2d& b_src,
                                                const cv::Point2d& a_dst, const cv::Point2d& b_dst);

}  // namespace qel::utils
