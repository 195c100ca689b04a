/*
 * Fits a rotation, uniform scale and shift to point pairs so that a few bad pairs hardly pull on
 * the result. M_estimator solves a linear least squares problem, turns the remaining distances
 * into new weights and solves again. On request it also predicts the next points and passes their
 * errors to selectGoodPoints, which sets a cut-off from the errors themselves. No state survives a
 * call.
 */
#include "tracker/robust_similarity.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "utils/rassert/error.h"

namespace facetrackerscommon {

cv::Matx33f M_estimator(const std::vector<cv::Point2f>& prevPts, const std::vector<cv::Point2f>& nextPts,
                        int iterations, std::vector<bool>* goodPoints, std::vector<cv::Point2f>* predictedPts) {
    // Each pair gives two equations and the model has four unknowns, so two pairs are the minimum.
    if (prevPts.size() < 2 || prevPts.size() != nextPts.size())
        throw std::runtime_error("M_estimator got wrong points set");
    const int n = static_cast<int>(prevPts.size());
    cv::Mat A(2 * n, 4, CV_64F), y(2 * n, 1, CV_64F);
    for (int i = 0; i < n; ++i) {
        const double x0 = prevPts[i].x, y0 = prevPts[i].y;
        double* even = A.ptr<double>(2 * i);
        double* odd = A.ptr<double>(2 * i + 1);
        // With the unknowns ordered (a, b, tx, ty), the even row states x' = a x + b y + tx and
        // the odd row y' = -b x + a y + ty.
        even[0] = x0, even[1] = y0, even[2] = 1, even[3] = 0;
        odd[0] = y0, odd[1] = -x0, odd[2] = 0, odd[3] = 1;
        y.at<double>(2 * i) = nextPts[i].x;
        y.at<double>(2 * i + 1) = nextPts[i].y;
    }
    std::vector<double> weights(n, 1.0);
    cv::Mat params, Aw(A.size(), CV_64F), yw(y.size(), CV_64F);
    // Equal weights make the first pass an ordinary least squares fit. The loop leaves right after
    // a solve, so there are iterations + 1 solves and params always matches the latest weights.
    for (int pass = 0;; ++pass) {
        for (int r = 0; r < 2 * n; ++r) {
            const double w = weights[r / 2];
            // Both rows of a pair share one weight. Since it scales the rows, it enters the normal
            // equations squared.
            for (int c = 0; c < 4; ++c) Aw.at<double>(r, c) = A.at<double>(r, c) * w;
            yw.at<double>(r) = y.at<double>(r) * w;
        }
        const cv::Mat normal = Aw.t() * Aw;
        const cv::Mat rhs = Aw.t() * yw;
        // The SVD inverse is a pseudo-inverse, so coinciding points, which make the matrix
        // singular, still give a solution.
        params = normal.inv(cv::DECOMP_SVD) * rhs;
        if (pass >= iterations) break;
        const cv::Mat residual = A * params - y;
        for (int i = 0; i < n; ++i) {
            const double ex = residual.at<double>(2 * i), ey = residual.at<double>(2 * i + 1);
            // The residual comes from the unweighted rows, so it is in the units of the points: an
            // error of (3, 4) gives a weight of about 0.2. The small constant caps the weight at
            // 10000 for an exact hit.
            weights[i] = 1.0 / (std::sqrt(ex * ex + ey * ey) + 1e-4);
        }
    }
    const double a = params.at<double>(0), b = params.at<double>(1);
    const double tx = params.at<double>(2), ty = params.at<double>(3);
    const cv::Matx33f result(static_cast<float>(a), static_cast<float>(b), static_cast<float>(tx),
                             static_cast<float>(-b), static_cast<float>(a), static_cast<float>(ty), 0.f, 0.f, 1.f);
    if (!goodPoints && !predictedPts) return result;

    std::vector<cv::Point2f> local;
    // The flags need the predictions even if the caller does not ask for them. predictedPts must
    // not be the nextPts vector, which is still read below to compute the errors.
    std::vector<cv::Point2f>& predicted = predictedPts ? *predictedPts : local;
    const cv::Mat prediction = A * params;
    predicted.resize(n);
    for (int i = 0; i < n; ++i)
        predicted[i] = cv::Point2f(static_cast<float>(prediction.at<double>(2 * i)),
                                   static_cast<float>(prediction.at<double>(2 * i + 1)));
    if (goodPoints) {
        std::vector<float> errors(n);
        for (int i = 0; i < n; ++i) {
            const float dx = predicted[i].x - nextPts[i].x, dy = predicted[i].y - nextPts[i].y;
            errors[i] = static_cast<float>(std::sqrt(static_cast<double>(dx) * dx + static_cast<double>(dy) * dy));
        }
        selectGoodPoints(errors, *goodPoints);
        if (errors.size() != goodPoints->size())
            qel::utils::rassert::failAssertion("errors.size() == goodPoints->size()", 0);
    }
    return result;
}

void selectGoodPoints(const std::vector<float>& errors, std::vector<bool>& goodPoints) {
    if (errors.empty()) qel::utils::rassert::failAssertion("!errors.empty()", 0);
    const std::size_t n = errors.size();
    std::vector<float> sorted(errors);
    // Reordering is done on a copy, because goodPoints[i] has to stay matched to errors[i].
    std::nth_element(sorted.begin(), sorted.begin() + n / 2, sorted.end());
    const float median = sorted[n / 2];
    const float smallest = *std::min_element(errors.begin(), errors.end());
    // Errors 1, 2, 3, 10 give median 3 (rank 2) and smallest 1, so the threshold is 3 + 2 * 2 = 7
    // and only 10 is rejected. The threshold is never below the median, so more than half of the
    // pairs are kept, and equal errors all pass.
    const float threshold = median + 2 * (median - smallest);
    goodPoints.resize(n);
    for (std::size_t i = 0; i < n; ++i) goodPoints[i] = errors[i] <= threshold;
}

}  // namespace facetrackerscommon
