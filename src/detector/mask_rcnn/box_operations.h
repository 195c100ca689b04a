#pragma once
// Box operations of the Mask R-CNN stages on single-precision (x, y, width, height) boxes:
// unit coordinates, refinement by regression outputs, greedy suppression and top scores.
#include <opencv2/core/types.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qel::processing {

using Box = cv::Rect_<float>;

// Deviations of the regression outputs dy, dx, dh, dw.
constexpr std::array<float, 4> kBoxDeviations{0.1f, 0.1f, 0.2f, 0.2f};

// Pixel boxes of a width x height image to unit coordinates: x / (W - 1), (width - 1) / (W - 1).
void normalizeBox(Box& box, int width, int height);
void normalizeBoxes(std::vector<Box>& boxes, int width, int height);

// The box moved and scaled by (dy, dx, dh, dw) times the deviations and clipped to the
// window; (0, 0, 0, 0) when nothing (or not a number) is left.
Box applyBoxDeltas(const Box& box, const float* deltas, const std::array<float, 4>& deviations, const Box& window);
// Box k of `boxes` refined by deltas[4k .. 4k + 3], for each k of `indices`, in that order.
std::vector<Box> applyBoxDeltas(const std::vector<Box>& boxes, const std::vector<std::size_t>& indices,
                                const float* deltas, const std::array<float, 4>& deviations, const Box& window);

// Greedy suppression: positions with a score above scoreThreshold, best first; a candidate
// goes when its overlap with a kept box exceeds 1e-6 in area and iouThreshold in IoU. At
// most maxOutput positions, in the order kept.
std::vector<std::uint64_t> nonMaxSuppression(const std::vector<Box>& boxes, const std::vector<float>& scores,
                                             std::uint64_t maxOutput, float iouThreshold, float scoreThreshold);

// Descending by score, NaN last: a strict weak order even on NaN.
inline bool higherScore(float a, float b) { return a > b || (std::isnan(b) && !std::isnan(a)); }

// Leaves in `list` only its `count` highest-scoring entries (unordered among themselves).
template <class T, class Score>
void keepTopScores(std::vector<T>& list, std::size_t count, Score score) {
    if (count >= list.size()) return;
    std::nth_element(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(count), list.end(),
                     [&](const T& a, const T& b) { return higherScore(score(a), score(b)); });
    list.resize(count);
}

}  // namespace qel::processing
