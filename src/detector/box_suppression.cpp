/*
 * Measures how corner boxes overlap and thins out lists of scored boxes on that basis. nmsBoxes
 * groups boxes around the strongest one and gives one box per group, greedyNms returns the indices
 * of the rows it keeps, and dropPartsOfFaces removes boxes covered by larger ones. They share the
 * intersection test, which must come before any common area is computed. Zero areas can make an
 * overlap ratio 0 / 0, so the comparisons are written with NaN in mind.
 */
#include "detector/box_suppression.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "utils/rassert/error.h"

namespace qel::detector {
namespace {

bool inverted(const CornerBox& b) { return b.x1 > b.x2 || b.y1 > b.y2; }
float area(const CornerBox& b) { return inverted(b) ? 0.0f : (b.x2 - b.x1) * (b.y2 - b.y1); }
// kWhole drops the fraction, so 10.7 counts as 10 and an area below 1 as 0.
float measured(float area, AreaRule areas) { return areas == AreaRule::kWhole ? std::trunc(area) : area; }

// The area two intersecting boxes share.
float commonArea(const CornerBox& a, const CornerBox& b) {
    // Valid only after boxesIntersect: for boxes apart on both axes both factors are negative and
    // their product would look like a real area.
    return (std::min(a.x2, b.x2) - std::max(a.x1, b.x1)) * (std::min(a.y2, b.y2) - std::max(a.y1, b.y1));
}

// Weights each member by exp(score) over the group's sum. Scores 1 and 0 weigh about 0.731 and
// 0.269, so x1 values of 10 and 20 give about 12.69 and the score becomes 0.731.
ScoredBox weightedMean(const std::vector<const ScoredBox*>& group) {
    double total = 0;
    for (const ScoredBox* member : group) total += std::exp(static_cast<double>(member->score));
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0, score = 0;
    for (const ScoredBox* member : group) {
        const double weight = std::exp(static_cast<double>(member->score)) / total;
        x1 += weight * member->box.x1;
        y1 += weight * member->box.y1;
        x2 += weight * member->box.x2;
        y2 += weight * member->box.y2;
        score += weight * member->score;
    }
    return {{float(x1), float(y1), float(x2), float(y2)}, float(score)};
}

}  // namespace

// Touching edges count as meeting, so the common area may be 0. Inverted boxes and boxes with a
// NaN coordinate meet nothing.
bool boxesIntersect(const CornerBox& a, const CornerBox& b) {
    // Without branches: the greedy suppression asks this of every pair.
    const int meet = int(!inverted(a)) & int(!inverted(b)) & int(b.x2 >= a.x1) & int(a.x2 >= b.x1) &
                     int(b.y2 >= a.y1) & int(a.y2 >= b.y1);
    return meet != 0;
}

// Boxes {0, 0, 2, 2} and {1, 1, 3, 3} share 1 of 4 + 4 - 1 = 7, about 0.143. Meeting boxes that
// both measure 0 give NaN.
float boxIoU(const CornerBox& a, const CornerBox& b, AreaRule areas) {
    if (!boxesIntersect(a, b)) return 0;
    const float intersection = measured(commonArea(a, b), areas);
    const float united = measured(area(a), areas) + measured(area(b), areas) - intersection;
    return intersection / united;
}

float coveredShare(const CornerBox& inner, const CornerBox& outer) {
    if (!boxesIntersect(inner, outer)) return 0;
    const float own = area(inner);
    if (!(own > 0)) return 0;
    return commonArea(inner, outer) / own;
}

void dropPartsOfFaces(std::vector<ScoredBox>& boxes, float share) {
    const auto inside = [&](const ScoredBox& inner, const ScoredBox& outer) {
        return area(outer.box) > area(inner.box) && coveredShare(inner.box, outer.box) > share;
    };
    // Counts the boxes inside `outer` that score at least as high. One means a larger, weaker box
    // around a single face, and the inner box goes; with inner scores 0.9 and 0.8 in an outer of
    // 0.6 the count is 2 and both inner boxes stay.
    const auto strongerInside = [&](const ScoredBox& outer) {
        return std::count_if(boxes.begin(), boxes.end(), [&](const ScoredBox& b) {
            return &b != &outer && b.score >= outer.score && inside(b, outer);
        });
    };
    const auto isPart = [&](const ScoredBox& b) {
        return std::any_of(boxes.begin(), boxes.end(), [&](const ScoredBox& outer) {
            return inside(b, outer) && (outer.score > b.score || strongerInside(outer) == 1);
        });
    };
    std::vector<bool> part(boxes.size());
    // All marks are set before any box moves, because isPart reads the whole list and identifies
    // boxes by address.
    std::transform(boxes.begin(), boxes.end(), part.begin(), isPart);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < boxes.size(); ++i)
        if (!part[i]) boxes[kept++] = boxes[i];
    boxes.resize(kept);
}

// Sorts the caller's list in place and appends to `output` without clearing it.
void nmsBoxes(std::vector<ScoredBox>& boxes, std::vector<ScoredBox>& output, int nms_type, float iou_threshold) {
    std::stable_sort(boxes.begin(), boxes.end(), [](const ScoredBox& a, const ScoredBox& b) { return a.score > b.score; });
    std::vector<bool> taken(boxes.size(), false);
    std::vector<const ScoredBox*> group;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        if (taken[i]) continue;
        taken[i] = true;
        group.assign(1, &boxes[i]);
        for (std::size_t k = i + 1; k < boxes.size(); ++k) {
            const CornerBox &head = boxes[i].box, &box = boxes[k].box;
            // Boxes are compared with the group's head only, so a box overlapping just another
            // member starts or joins a later group. The negated comparison leaves a NaN overlap
            // ungrouped.
            if (taken[k] || !boxesIntersect(head, box) || !(boxIoU(head, box) > iou_threshold)) continue;
            taken[k] = true;
            group.push_back(&boxes[k]);
        }
        if (nms_type == 1)
            output.push_back(boxes[i]);
        else if (nms_type == 2)
            output.push_back(weightedMean(group));
        else
            utils::rassert::failWithText("Wrong nms_type", 0x51e2d84d);
    }
}

namespace {

// A box of the greedy suppression and its measured area: the product of its sides when
// positive, else 0. A row of other than four values has no area and overlaps nothing.
struct MeasuredBox {
    CornerBox box;
    float area;
};

MeasuredBox measure(const std::vector<float>& row, AreaRule areas) {
    if (row.size() != 4) return {{1, 0, 0, 0}, 0};  // inverted
    const CornerBox box{row[0], row[1], row[2], row[3]};
    const float product = (box.x2 - box.x1) * (box.y2 - box.y1);
    return {box, measured(product > 0 ? product : 0, areas)};
}

// The (score, index) pairs whose score is above `threshold`, by descending score (equal scores
// keep their order), the first `top_k` of them when 0 < top_k < their count.
std::vector<std::pair<float, int>> candidatesByScore(const std::vector<float>& scores, float threshold, int top_k) {
    std::vector<std::pair<float, int>> order;
    for (std::size_t i = 0; i < scores.size(); ++i)
        if (scores[i] > threshold) order.emplace_back(scores[i], static_cast<int>(i));
    std::stable_sort(order.begin(), order.end(),
                     [](const std::pair<float, int>& a, const std::pair<float, int>& b) { return a.first > b.first; });
    if (top_k > 0 && static_cast<std::size_t>(top_k) < order.size()) order.resize(static_cast<std::size_t>(top_k));
    return order;
}

// As a result at most one box without area is ever kept.
bool staysBeside(const MeasuredBox& candidate, const MeasuredBox& kept, float threshold, AreaRule areas) {
    // Two boxes of no area overlap by 0 / 0, which is at most no threshold.
    if (!(candidate.area > 0) && !(kept.area > 0)) return false;
    return boxIoU(candidate.box, kept.box, areas) <= threshold;
}

}  // namespace

void greedyNms(const std::vector<std::vector<float>>& boxes, const std::vector<float>& scores, std::vector<int>& kept,
               int top_k, float score_threshold, float overlap_threshold, float eta, AreaRule areas) {
    // Thrown before `kept` is cleared, so the caller's list survives a mismatch.
    if (boxes.size() != scores.size()) throw utils::rassert::Error(0, "Assertion failed, error code: 0x000000.");
    const std::vector<std::pair<float, int>> order = candidatesByScore(scores, score_threshold, top_k);
    kept.clear();
    std::vector<MeasuredBox> kept_boxes;
    float adaptive = overlap_threshold;
    for (const auto& [score, index] : order) {
        const MeasuredBox box = measure(boxes[static_cast<std::size_t>(index)], areas);
        bool keep = true;
        for (std::size_t k = 0; k < kept_boxes.size() && keep; ++k)
            keep = staysBeside(box, kept_boxes[k], adaptive, areas);
        if (!keep) continue;
        kept.push_back(index);
        kept_boxes.push_back(box);
        // Each kept box tightens the limit for later ones until it is 0.5 or less: 0.8 with eta
        // 0.9 goes 0.72, 0.648, 0.583, 0.525, 0.472 and then stays.
        if (eta < 1 && adaptive > 0.5f) adaptive *= eta;
    }
}

}  // namespace qel::detector
