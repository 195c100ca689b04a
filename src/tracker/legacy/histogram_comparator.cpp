/*
 * Checks whether a tracked head still looks like itself by comparing colour saturation in a 3x3
 * grid of cells. Sampled pixels inside the head's ellipse are counted per cell and bin, and two
 * such sets are compared by the median of their cell distances. A view that passes is added to the
 * stored counts, so the reference grows with the head.
 */
#include "tracker/legacy/histogram_comparator.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "tracker/planar_transform.h"
#include "utils/rassert/error.h"

namespace libkoratracker {
namespace {

constexpr int kWeightCount = 16;
constexpr int kSmoothRadius = 3;  // floor(sqrt(kWeightCount - 1))
// Half of the int32 range: two totals up to this limit can be added without overflow.
constexpr std::int32_t kHalvingLimit = std::numeric_limits<std::int32_t>::max() / 2;

// Entry k weighs a squared bin distance k; filled once by the first caller.
const std::array<float, kWeightCount>& smoothingWeights() {
    static const std::array<float, kWeightCount> weights = [] {
        std::array<float, kWeightCount> w{};
        // The weights fall quickly: about 0.74 for neighbouring bins, 0.30 at distance 2 and 0.07
        // at distance 3.
        for (int k = 0; k < kWeightCount; ++k) w[k] = std::exp(-static_cast<float>(k) * 1806.25f / 6050.0f);
        return w;
    }();
    return weights;
}

// Gives bins 0 to 5. A pixel of 50, 100, 200 has saturation 150 * 255 / 200 = 191, and 573 >> 7 is
// 4. Black is handled apart to avoid a division by zero.
int saturationBin(const std::uint8_t* pixel) {
    const int high = std::max({pixel[0], pixel[1], pixel[2]});
    const int low = std::min({pixel[0], pixel[1], pixel[2]});
    const int saturation = high == 0 ? 0 : (high - low) * 255 / high;
    return (saturation * 3) >> 7;
}

}  // namespace

HistogramComparator::HistogramComparator(const cv::Mat& image, const cv::Mat& transform, float sampleOffset) {
    QEL_ASSERT(image.type() == CV_8UC3, 0x00000000);
    const cv::Rect box = facetrackerscommon::transformBoundingRect(transform);
    // Spaces the rows so that about 2000 pixels are read whatever the head's size. A 200x100 box
    // takes every tenth row, and boxes below 2000 pixels take every row. `sampleOffset` moves the
    // first row by a part of this step.
    const float step = std::max(static_cast<float>(box.width * box.height) / 2000.0f, 1.0f);

    std::vector<cv::Point2f> points;
    std::vector<const std::uint8_t*> pixels;
    points.reserve(2400);
    pixels.reserve(2400);
    for (float row = static_cast<float>(box.y) + step * sampleOffset; row - static_cast<float>(box.y) < static_cast<float>(box.height);
         row += step) {
        const int u = static_cast<int>(std::floor(row));
        if (u < 0 || u >= image.rows) continue;
        const std::uint8_t* line = image.ptr<std::uint8_t>(u);
        for (int i = std::max(box.x, 0); i < std::min(box.x + box.width, image.cols); ++i) {
            points.emplace_back(static_cast<float>(i), static_cast<float>(u));
            pixels.push_back(line + 3 * i);
        }
    }
    if (points.empty()) return;

    const std::vector<cv::Point2f> headPoints = facetrackerscommon::toHeadCoordinates(transform, points);
    const std::vector<int> inside = facetrackerscommon::insideUnitCircleFlags(headPoints);
    for (size_t n = 0; n < headPoints.size(); ++n) {
        if (!inside[n]) continue;
        const int row = static_cast<int>(headPoints[n].y * 3.0f);
        const int column = static_cast<int>(headPoints[n].x * 3.0f);
        if (row < 0 || row > 2 || column < 0 || column > 2) continue;
        Cell& cell = cells[row * 3 + column];
        ++cell[saturationBin(pixels[n])];
        // The slot after the bins holds the cell's total, which cellDistance() later divides by.
        ++cell[kBins];
        empty = false;
    }
}

HistogramComparator::Bins HistogramComparator::smoothBins(const Bins& v) {
    const auto& weights = smoothingWeights();
    Bins out{};
    for (int k = 0; k < kBins; ++k)
        for (int d = 0; d <= kSmoothRadius && k + d < kBins; ++d) out[k] += weights[d * d] * v[k + d];
    return out;
}

float HistogramComparator::cellDistance(const Cell& a, const Cell& b) {
    // A cell without samples cannot be compared and counts as very far away, which also avoids
    // dividing by zero.
    if (a[kBins] == 0 || b[kBins] == 0) return 1e9f;
    Bins pa{}, pb{}, sum{};
    for (int k = 0; k < kBins; ++k) {
        // Shares instead of counts make a long-summed history comparable with one fresh view.
        pa[k] = static_cast<float>(a[k]) / static_cast<float>(a[kBins]);
        pb[k] = static_cast<float>(b[k]) / static_cast<float>(b[kBins]);
        sum[k] = pa[k] + pb[k];
    }
    const Bins mean = smoothBins(sum);
    Bins v{};
    for (int k = 0; k < kBins; ++k) v[k] = (mean[k] < 1e-9f ? 0.0f : mean[k]) * (pa[k] - pb[k]);
    const Bins smoothed = smoothBins(v);
    float K = 0.0f;
    for (int k = 0; k < kBins; ++k) K = std::fma(v[k], smoothed[k], K);
    // Equal shares give 0, and the test keeps a negative sum away from the square root.
    return K > 0.0f ? std::sqrt(K) : 0.0f;
}

float HistogramComparator::distance(const HistogramComparator& stored, const HistogramComparator& fresh) {
    std::array<float, 9> distances{};
    for (size_t c = 0; c < distances.size(); ++c) distances[c] = cellDistance(stored.cells[c], fresh.cells[c]);
    // The middle of nine values: up to four cells may be covered or empty without deciding the
    // result, while five empty cells give 1e9.
    std::nth_element(distances.begin(), distances.begin() + 4, distances.end());
    return distances[4];
}

void HistogramComparator::scale(std::int32_t factor) {
    for (Cell& cell : cells)
        for (std::int32_t& value : cell) value *= factor;
}

void HistogramComparator::add(const HistogramComparator& other) {
    // A long-lived head's sum is halved before it could overflow; the distance reads ratios only.
    const bool nearLimit = std::any_of(cells.begin(), cells.end(), [](const Cell& cell) { return cell[kBins] > kHalvingLimit; });
    if (nearLimit)
        for (Cell& cell : cells)
            for (std::int32_t& value : cell) value /= 2;
    for (size_t c = 0; c < cells.size(); ++c)
        for (size_t k = 0; k < cells[c].size(); ++k) cells[c][k] += other.cells[c][k];
    // Stays empty only while both sides are.
    empty = empty && other.empty;
}

bool histogramDistancePasses(float distance) { return distance < 0.409f; }

bool histogramCheck(HistogramComparator& stored, const cv::Mat& image, const cv::Mat& transform, float sampleOffset) {
    HistogramComparator fresh(image, transform, sampleOffset);
    // An empty reference accepts the first view whatever the distance. A failed view returns
    // before add(), so it never changes the reference.
    if (!histogramDistancePasses(HistogramComparator::distance(stored, fresh)) && !stored.empty) return false;
    // Each sample counts 100, so little is lost when add() halves whole numbers. The shares, and
    // with them the distance, stay the same.
    fresh.scale(100);
    stored.add(fresh);
    return true;
}

}  // namespace libkoratracker
