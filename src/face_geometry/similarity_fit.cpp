/*
 * Fits a rotation, uniform scale and shift between two point lists so that outliers count less.
 * fitSimilarity starts with equal weights, solves the weighted least squares, measures how far
 * each point misses and solves again with smaller weights for larger misses.
 */
#include "face_geometry/similarity_fit.h"

#include <algorithm>
#include <cmath>

#include <opencv2/core.hpp>

#include "utils/rassert/error.h"

namespace qel::crop_by_fda {
namespace {

struct Similarity {
    double a, b, tx, ty;

    // Two shared coefficients a and b restrict the map to turning and uniform scaling; it cannot
    // mirror or shear.
    cv::Point2d apply(const cv::Point2f& p) const { return {a * p.x + b * p.y + tx, -b * p.x + a * p.y + ty}; }
};

// Weighted least squares for (a, b, tx, ty), solved with column scaling by SVD.
Similarity solveWeighted(const std::vector<cv::Point2f>& s, const std::vector<cv::Point2f>& t,
                         const std::vector<double>& w) {
    double spp = 0, sx = 0, sy = 0, sw = 0, sa = 0, sb = 0, stx = 0, sty = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const double x = s[i].x, y = s[i].y, xd = t[i].x, yd = t[i].y;
        spp += w[i] * (x * x + y * y);
        sx += w[i] * x;
        sy += w[i] * y;
        sw += w[i];
        sa += w[i] * (x * xd + y * yd);
        sb += w[i] * (xd * y - x * yd);
        stx += w[i] * xd;
        sty += w[i] * yd;
    }
    // Scaling the unknowns brings the diagonal close to 1, although squared coordinates may be in
    // the thousands beside a weight sum of a few units. The small constant avoids dividing by
    // zero, and the return line undoes the scaling.
    const double g1 = 1 / std::sqrt(std::abs(spp) + 0.000001);
    const double g2 = 1 / std::sqrt(std::abs(sw) + 0.000001);
    const cv::Matx44d system(spp * g1 * g1, 0, sx * g1 * g2, sy * g1 * g2,
                             0, spp * g1 * g1, sy * g1 * g2, -sx * g1 * g2,
                             sx * g1 * g2, sy * g1 * g2, sw * g2 * g2, 0,
                             sy * g1 * g2, -sx * g1 * g2, 0, sw * g2 * g2);
    const cv::Vec4d right(sa * g1, sb * g1, stx * g2, sty * g2);
    cv::Vec4d p;
    // Coinciding source points make the system singular; SVD still gives its smallest solution,
    // where plain elimination would break down.
    QEL_ASSERT_BARE(cv::solve(system, right, p, cv::DECOMP_SVD), 0xb412a730);
    return {p[0] * g1, p[1] * g1, p[2] * g2, p[3] * g2};
}

}  // namespace

cv::Mat fitSimilarity(const std::vector<cv::Point2f>& source, const std::vector<cv::Point2f>& destination, int rounds) {
    QEL_ASSERT_BARE(source.size() == destination.size(), 0x7c2efc4a);
    QEL_ASSERT_BARE(source.size() >= 2, 0xfbf84958);
    const std::size_t n = source.size();
    std::vector<double> weights(n, 1.0);
    std::vector<double> residuals(n);
    // Leaves after rounds + 1 solves, since the first one, with equal weights, is not a refit.
    for (int round = 0;; ++round) {
        const Similarity fit = solveWeighted(source, destination, weights);
        if (round >= rounds) {
            return (cv::Mat_<float>(2, 3) << fit.a, fit.b, fit.tx, -fit.b, fit.a, fit.ty);
        }
        for (std::size_t i = 0; i < n; ++i) residuals[i] = cv::norm(cv::Point2d(destination[i]) - fit.apply(source[i]));
        // nth_element reorders its input, so it works on a copy: the residuals must stay matched
        // to their points.
        std::vector<double> sorted = residuals;
        std::nth_element(sorted.begin(), sorted.begin() + n / 2, sorted.end());
        // For an even count this is the upper of the two middle values; with two points it is the
        // larger residual.
        const double median = sorted[n / 2];
        // With a median of 1, a point that fits exactly weighs about 1 and one that misses by 9
        // about 0.1. The constant keeps the weight finite when all points fit.
        for (std::size_t i = 0; i < n; ++i) weights[i] = 1 / (median + residuals[i] + 0.000001);
    }
}

}  // namespace qel::crop_by_fda
