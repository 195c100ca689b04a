/*
 * Finds the map x' = a x + b y + tx, y' = -b x + a y + ty from two point pairs, which give four
 * equations for the four unknowns. One function solves them as a float matrix system, the other by
 * complex division in double; neither calls the other.
 */
#include "utils/similarity_transform.h"

#include <complex>

#include <opencv2/core.hpp>

#include "utils/rassert/error.h"

namespace qel::utils {

cv::Mat similarityTransformByTwoPoints(const cv::Point2d& a_src, const cv::Point2d& b_src,
                                       const cv::Point2d& a_dst, const cv::Point2d& b_dst) {
    const float xa = static_cast<float>(a_src.x), ya = static_cast<float>(a_src.y);
    const float xb = static_cast<float>(b_src.x), yb = static_cast<float>(b_src.y);
    // The unknowns are a, b, tx, ty; each point gives an x row and then a y row, matching the
    // order of targets.
    const cv::Matx44f system(xa, ya, 1, 0,
                             ya, -xa, 0, 1,
                             xb, yb, 1, 0,
                             yb, -xb, 0, 1);
    const cv::Matx41f targets(static_cast<float>(a_dst.x), static_cast<float>(a_dst.y),
                              static_cast<float>(b_dst.x), static_cast<float>(b_dst.y));
    // cv::invert, not Matx::inv, which gives zeros for a singular matrix.
    cv::Mat inverse;
    cv::invert(cv::Mat(system), inverse, cv::DECOMP_SVD);
    const cv::Matx41f solution = cv::Matx44f(inverse) * targets;
    const float a = solution(0), b = solution(1), tx = solution(2), ty = solution(3);
    return (cv::Mat_<float>(2, 3) << a, b, tx, -b, a, ty);
}

cv::Matx23d similarityTransformByTwoPointsExact(const cv::Point2d& a_src, const cv::Point2d& b_src,
                                                const cv::Point2d& a_dst, const cv::Point2d& b_dst) {
    // Equal source points would make the divisor below zero.
    QEL_ASSERT(a_src != b_src, 0x53a7f246);
    // As complex numbers the map is z -> w z + t with w = a - i b.
    using C = std::complex<double>;
    // For (0,0) to (1,2) and (1,0) to (1,3), w = i and t = 1 + 2i, so the returned rows are 0 -1 1
    // and 1 0 2.
    const C w = (C(b_dst.x, b_dst.y) - C(a_dst.x, a_dst.y)) / (C(b_src.x, b_src.y) - C(a_src.x, a_src.y));
    const C t = C(a_dst.x, a_dst.y) - w * C(a_src.x, a_src.y);
    return {w.real(), -w.imag(), t.real(), w.imag(), w.real(), t.imag()};
}

}  // namespace qel::utils
