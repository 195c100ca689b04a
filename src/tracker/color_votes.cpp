/*
 * Locates a colour pattern in a search image through per-cluster vote maps. trackByColorVotes
 * builds the cluster model, takes a reference vote per cluster, computes the maps over the search
 * cells and scans their summed relative error for the best whole-cell translation. Unless only a
 * translation is wanted, that cell seeds minimizeRandomly, which evaluates votesCost on the same
 * maps and references, and similarityMatrix turns the winning parameters into the returned map.
 * The random search draws from std::rand, so its result depends on the process-wide generator
 * state.
 */
#include "tracker/color_votes.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "utils/rassert/error.h"

namespace facetrackerscommon {

namespace {

// The translation column is compensated so that scale and rotation act about u: u itself lands on
// u + (p[2], p[3]) whatever p[0] and p[1] are.
cv::Matx23f similarityMatrix(const SimilarityParams& p, cv::Point2f u) {
    const double s = 1 + p[0], sc = s * std::cos(p[1]), ss = s * std::sin(p[1]);
    return cv::Matx23f(static_cast<float>(sc), static_cast<float>(-ss),
                       static_cast<float>(p[2] + u.x * (1 - sc) + ss * u.y), static_cast<float>(ss),
                       static_cast<float>(sc), static_cast<float>(p[3] + u.y * (1 - sc) - ss * u.x));
}

double sampleBilinear(const cv::Mat& map, double X, double Y) {
    const int W = map.cols, H = map.rows;
    const double fx0 = std::floor(X), fy0 = std::floor(Y);
    // Clamped in double first: far-off parameters must not overflow the integer conversion.
    const auto clampIndex = [](double v, int n) { return static_cast<int>(std::clamp(v, 0.0, n - 1.0)); };
    const int x0 = clampIndex(fx0, W), x1 = clampIndex(fx0 + 1, W);
    const int y0 = clampIndex(fy0, H), y1 = clampIndex(fy0 + 1, H);
    // The weights use the clamped index, so outside the map fx can leave 0..1. There x0 equals x1
    // and the weights still sum to 1, which yields the border value: with W = 10 and X = 12 both
    // indices are 9 and fx is 3, giving -2m + 3m = m.
    const double fx = X - x0, fy = Y - y0;
    const auto m = [&](int y, int x) { return static_cast<double>(map.at<std::int32_t>(y, x)); };
    return (m(y0, x0) * (1 - fx) + m(y0, x1) * fx) * (1 - fy) + (m(y1, x0) * (1 - fx) + m(y1, x1) * fx) * fy;
}

}  // namespace

double votesCost(const SimilarityParams& p, const colorPattern& pattern, const std::vector<cv::Mat>& maps,
                 const std::vector<int>& referenceVotes, cv::Point so) {
    const double ux = static_cast<float>(pattern.origin.x), uy = static_cast<float>(pattern.origin.y);
    const double s = 1 + p[0], sn = std::sin(p[1]), cs = std::cos(p[1]);
    const double tx = p[2] + ux * (1 - s * cs) + s * sn * uy, ty = p[3] + uy * (1 - s * cs) - s * sn * ux;
    double cost = 0;
    for (int i = 0; i < pattern.clustersCount; ++i) {
        const double v = referenceVotes[i];
        if (maps[i].empty() || maps[i].total() == 0 || !(v > 0)) continue;
        const double qx = -std::rint((pattern.boxMin[i].x + pattern.boxMax[i].x) / 2.0);
        const double qy = -std::rint((pattern.boxMin[i].y + pattern.boxMax[i].y) / 2.0);
        // The ux and uy terms cancel against those in tx. Without scale or angle the q terms
        // cancel too, and the clusters read the same cell as in the grid scan. With scale 1.1, no
        // angle and qx = -10, the read moves by -10 + 11 = 1 cell.
        const double X = qx + tx + s * cs * (ux - qx) - s * sn * (uy - qy) - so.x;
        const double Y = qy + ty + s * sn * (ux - qx) + s * cs * (uy - qy) - so.y;
        cost += std::abs(sampleBilinear(maps[i], X, Y) - v) / v;
    }
    return cost;
}

double minimizeRandomly(SimilarityParams& p, const cv::Vec4d& ranges, int trials, double finalLevel,
                        const std::function<double(const SimilarityParams&)>& cost) {
    double best = cost(p);
    for (double level = 1; level > finalLevel; level /= 2) {
        // A success resets the failure count and moves p, so a level has no fixed length and p can
        // drift further than one range from its start. A NaN cost compares false and counts as a
        // failure.
        for (int failures = 0; failures < trials;) {
            SimilarityParams candidate;
            for (int k = 0; k < 4; ++k) {
                const double rho = std::rand() / 2147483648.0;
                candidate[k] = p[k] + level * ranges[k] * (2 * rho - 1);
            }
            const double c = cost(candidate);
            if (c < best) {
                best = c, p = candidate, failures = 0;
            } else {
                ++failures;
            }
        }
    }
    return best;
}

cv::Matx23f trackByColorVotes(double angle, const cv::Mat& pattern, cv::Mat& mask, cv::Point origin,
                              const cv::Mat& search, cv::Point searchOrigin, cv::Size searchSize, int tolerance,
                              int significantClusters, int maxClusterPixels, int maxRadius, bool maskOnly,
                              bool quantized, bool useOriginalVotes, bool translationOnly, float* cost) {
    colorPattern model(pattern, mask, origin, tolerance, significantClusters, maxClusterPixels, maskOnly,
                       static_cast<float>(maxRadius), quantized);
    std::vector<int> referenceVotes(model.clusterSizes.begin(), model.clusterSizes.end());
    if (useOriginalVotes) {
        std::vector<cv::Mat> own;
        model.computeClusterDescriptors(pattern, cv::Mat(), own, cv::Size(1, 1), origin);
        for (int i = 0; i < model.clustersCount; ++i) {
            referenceVotes[i] = own[i].empty() ? 0 : own[i].at<std::int32_t>(0, 0);
            if (!own[i].empty() && !(referenceVotes[i] > 0))
                qel::utils::rassert::failAssertion("originalVotes[i] > 0", 0xef92b8bd);
        }
    }
    // The model's own votes are read before its boxes are recomputed for the angle, the search
    // maps after.
    if (angle != 0) model.computeClusterBoxes(angle);
    std::vector<cv::Mat> maps;
    model.computeClusterDescriptors(search, cv::Mat(), maps, searchSize, searchOrigin);

    cv::Mat costs = cv::Mat::zeros(searchSize, CV_32F);
    for (int i = 0; i < model.clustersCount; ++i) {
        const int v = referenceVotes[i];
        if (maps[i].empty() || v <= 0) continue;
        // Dividing by the reference makes large and small clusters count alike: 30 votes against
        // 40 add 0.25, as do 300 against 400.
        const float inverse = 1.f / static_cast<float>(v);
        for (int y = 0; y < costs.rows; ++y) {
            float* row = costs.ptr<float>(y);
            const std::int32_t* votes = maps[i].ptr<std::int32_t>(y);
            for (int x = 0; x < costs.cols; ++x) row[x] += static_cast<float>(std::abs(votes[x] - v)) * inverse;
        }
    }
    float bestCost = 1e20f;
    cv::Point bestCell(0, 0);
    // The strict comparison keeps the first cell in row order on a tie. If no cluster is usable,
    // the costs stay zero and cell (0, 0) wins.
    for (int y = 0; y < costs.rows; ++y)
        for (int x = 0; x < costs.cols; ++x)
            if (costs.at<float>(y, x) < bestCost) bestCost = costs.at<float>(y, x), bestCell = {x, y};
    const cv::Point2f t(static_cast<float>(bestCell.x + searchOrigin.x - origin.x),
                        static_cast<float>(bestCell.y + searchOrigin.y - origin.y));

    cv::Matx23f result(1, 0, t.x, 0, 1, t.y);
    if (!translationOnly) {
        SimilarityParams p(0, 0, t.x, t.y);
        // Halving from 1 while above 0.001 gives ten levels, the last being 1/512, where a step is
        // at most about 0.0002 in scale and angle and 0.006 in translation. The search starts at
        // the best cell and accepts only improvements.
        bestCost = static_cast<float>(minimizeRandomly(p, cv::Vec4d(0.1, 0.1, 3.0, 3.0), 10, 0.001, [&](const SimilarityParams& q) {
            return votesCost(q, model, maps, referenceVotes, searchOrigin);
        }));
        result = similarityMatrix(p, cv::Point2f(static_cast<float>(origin.x), static_cast<float>(origin.y)));
    }
    if (cost) *cost = bestCost;
    return result;
}

}  // namespace facetrackerscommon
