#pragma once
// Box geometry and non-maximum suppression of the detection blocks.
//
// nmsBoxes: greedy suppression over corner boxes [x1, y1, x2, y2] (the detection module base).
// nms: grouping suppression over scored boxes, a group's first box or its score-weighted average
// (the BLF and ULD face detectors). Pure functions; any thread.
#include <utility>
#include <vector>

namespace qel::modules::BaseDetection {

// The (score, index) pairs whose score is above `threshold`, by descending score (equal scores
// keep their order), the first `top_k` of them when 0 < top_k < their count.
std::vector<std::pair<float, int>> getMaxScoreIndex(const std::vector<float>& scores, float threshold, int top_k);

// (x2 - x1) * (y2 - y1) of a box of four values when positive, else 0.
float boxArea(const std::vector<float>& box);

// The common part of two valid boxes (x1 < x2, y1 < y2), or [0, 0, 0, 0] when either is not
// valid or they do not overlap.
std::vector<float> boxIntersection(const std::vector<float>& a, const std::vector<float>& b);

// How the suppression measures areas: as computed, or truncated toward zero to whole numbers
// (the object detector's rule: a box under one square pixel has no area).
enum class AreaRule { kExact, kWhole };

// Greedy suppression: candidates by descending score (getMaxScoreIndex), each kept while its
// overlap with every box already kept is at most the threshold; after each kept box an
// `eta` below 1 lowers a threshold above 0.5. `kept` receives the indices kept, best first.
// Boxes and scores of different counts fail with code 0.
void nmsBoxes(const std::vector<std::vector<float>>& boxes, const std::vector<float>& scores, std::vector<int>& kept,
              int top_k, float score_threshold, float overlap_threshold, float eta, AreaRule areas = AreaRule::kExact);

}  // namespace qel::modules::BaseDetection

namespace qel::modules {

// x1, y1, x2, y2, score; empty when x1 > x2 or y1 > y2.
struct ScoredBox {
    float x1 = 0, y1 = 0, x2 = 0, y2 = 0, score = 0;
};

// False when either box is empty or one lies wholly to one side of the other; touching boxes overlap.
bool overlaps(const ScoredBox& a, const ScoredBox& b);
// Intersection over union; 0 when the boxes do not overlap.
float overlapRatio(const ScoredBox& a, const ScoredBox& b);

// Sorts `boxes` by descending score (equal scores keep their order) and appends one box per
// group to `result`: a group is a free box and every later free box whose overlap ratio with it
// is above `threshold`. nmsType 1 gives the group's first box, 2 the score-weighted average
// (weights e^score, normalised) of its corners and scores; any other type fails with code
// 0x51e2d84d once a group is formed.
void nms(std::vector<ScoredBox>& boxes, std::vector<ScoredBox>& result, int nmsType, float threshold);

}  // namespace qel::modules
