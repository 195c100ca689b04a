/*
 * Removes overlapping boxes by two separate routes that share no state. nmsBoxes ranks indices
 * with getMaxScoreIndex, measures each candidate once and compares it with the boxes kept so far,
 * giving back indices. nms sorts the scored boxes themselves, gathers each group around its best
 * box and gives back boxes. Both depend on the descending order: a box can only be removed by one
 * ranked before it.
 */
#include "modules/detection/box_suppression.h"

#include <algorithm>
#include <cmath>

#include "utils/rassert/error.h"

namespace qel::modules::BaseDetection {

std::vector<std::pair<float, int>> getMaxScoreIndex(const std::vector<float>& scores, float threshold, int top_k) {
    std::vector<std::pair<float, int>> order;
    for (std::size_t i = 0; i < scores.size(); ++i)
        if (scores[i] > threshold) order.emplace_back(scores[i], static_cast<int>(i));
    std::stable_sort(order.begin(), order.end(),
                     [](const std::pair<float, int>& a, const std::pair<float, int>& b) { return a.first > b.first; });
    // A top_k of zero or less sets no limit.
    if (top_k > 0 && static_cast<std::size_t>(top_k) < order.size()) order.resize(static_cast<std::size_t>(top_k));
    return order;
}

float boxArea(const std::vector<float>& box) {
    if (box.size() != 4) return 0;
    const float area = (box[2] - box[0]) * (box[3] - box[1]);
    return area > 0 ? area : 0;
}

std::vector<float> boxIntersection(const std::vector<float>& a, const std::vector<float>& b) {
    const auto valid = [](const std::vector<float>& box) {
        return box.size() == 4 && box[0] < box[2] && box[1] < box[3];
    };
    if (!valid(a) || !valid(b)) return {0, 0, 0, 0};
    const std::vector<float> common = {std::max(a[0], b[0]), std::max(a[1], b[1]), std::min(a[2], b[2]),
                                       std::min(a[3], b[3])};
    if (!(common[0] < common[2] && common[1] < common[3])) return {0, 0, 0, 0};
    return common;
}

namespace {

// A box of the suppression with what every comparison needs: its corners, whether it is valid
// (four values, x1 < x2, y1 < y2) and its measured area.
struct MeasuredBox {
    float x1 = 0, y1 = 0, x2 = 0, y2 = 0, area = 0;
    bool valid = false;
};

// Under kWhole a 0.9 x 0.9 box measures 0.81 and counts as 0, while 2.7 counts as 2.
float measured(float area, AreaRule areas) { return areas == AreaRule::kWhole ? std::trunc(area) : area; }

MeasuredBox measure(const std::vector<float>& box, AreaRule areas) {
    MeasuredBox m;
    // boxArea gives 0 for a box without four values, so such a box returns with area 0 and valid
    // false, and its corners are never read.
    m.area = measured(boxArea(box), areas);
    if (box.size() != 4) return m;
    m = {box[0], box[1], box[2], box[3], m.area, box[0] < box[2] && box[1] < box[3]};
    return m;
}

// The measured area of boxIntersection(a, b), without making the box.
float commonArea(const MeasuredBox& a, const MeasuredBox& b, AreaRule areas) {
    if (!a.valid || !b.valid) return 0;
    const float x1 = std::max(a.x1, b.x1), y1 = std::max(a.y1, b.y1);
    const float x2 = std::min(a.x2, b.x2), y2 = std::min(a.y2, b.y2);
    if (!(x1 < x2 && y1 < y2)) return 0;
    const float area = (x2 - x1) * (y2 - y1);
    return measured(area > 0 ? area : 0, areas);
}

}  // namespace

void nmsBoxes(const std::vector<std::vector<float>>& boxes, const std::vector<float>& scores, std::vector<int>& kept,
              int top_k, float score_threshold, float overlap_threshold, float eta, AreaRule areas) {
    // Checked before kept is cleared, so a failure leaves the caller's list untouched; the indices
    // taken from the scores are then in range for the boxes too.
    if (boxes.size() != scores.size()) throw utils::rassert::Error(0, "Assertion failed, error code: 0x000000.");
    const std::vector<std::pair<float, int>> order = getMaxScoreIndex(scores, score_threshold, top_k);
    kept.clear();
    std::vector<MeasuredBox> kept_boxes;
    float adaptive = overlap_threshold;
    for (const auto& [score, index] : order) {
        const MeasuredBox box = measure(boxes[static_cast<std::size_t>(index)], areas);
        bool keep = true;
        for (std::size_t k = 0; k < kept_boxes.size() && keep; ++k) {
            const float common = commonArea(box, kept_boxes[k], areas);
            // Intersection over union: [0, 0, 10, 10] and [5, 0, 15, 10] share 50, so 50 / (100 +
            // 100 - 50) is about 0.33. Two boxes without area give 0 / 0, a NaN that fails the
            // comparison below, so the later one is dropped.
            const float overlap = common / (box.area + kept_boxes[k].area - common);
            keep = overlap <= adaptive;
        }
        if (!keep) continue;
        kept.push_back(index);
        kept_boxes.push_back(box);
        // With a threshold of 0.6 and eta 0.9, successive kept boxes lower it to 0.54 and then
        // 0.486, where it stays because it is no longer above 0.5.
        if (eta < 1 && adaptive > 0.5f) adaptive *= eta;
    }
}

}  // namespace qel::modules::BaseDetection

namespace qel::modules {
namespace {

// Strict comparisons: a box of zero width or height is not empty and can still overlap, though its
// area is 0.
bool empty(const ScoredBox& box) { return box.x1 > box.x2 || box.y1 > box.y2; }
float area(const ScoredBox& box) { return empty(box) ? 0.0f : (box.x2 - box.x1) * (box.y2 - box.y1); }

}  // namespace

bool overlaps(const ScoredBox& a, const ScoredBox& b) {
    if (empty(a) || empty(b)) return false;
    return !(b.x2 < a.x1 || a.x2 < b.x1 || b.y2 < a.y1 || a.y2 < b.y1);
}

float overlapRatio(const ScoredBox& a, const ScoredBox& b) {
    if (!overlaps(a, b)) return 0;
    // Safe to multiply only after overlaps has passed: for separate boxes both differences could
    // be negative and give a positive product.
    const float common = (std::min(a.x2, b.x2) - std::max(a.x1, b.x1)) * (std::min(a.y2, b.y2) - std::max(a.y1, b.y1));
    return common / (area(a) + area(b) - common);
}

// Reorders the caller's boxes and appends to result without clearing it.
void nms(std::vector<ScoredBox>& boxes, std::vector<ScoredBox>& result, int nmsType, float threshold) {
    std::stable_sort(boxes.begin(), boxes.end(),
                     [](const ScoredBox& a, const ScoredBox& b) { return a.score > b.score; });
    std::vector<bool> taken(boxes.size(), false);
    std::vector<std::size_t> group;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        if (taken[i]) continue;
        taken[i] = true;
        group.assign(1, i);
        for (std::size_t j = i + 1; j < boxes.size(); ++j) {
            // Later boxes are compared with the group's first box only, not with its other
            // members, so a box that overlaps just one of those starts or joins another group. The
            // negated test leaves a box free when the ratio is NaN.
            if (taken[j] || !overlaps(boxes[i], boxes[j]) || !(overlapRatio(boxes[i], boxes[j]) > threshold)) continue;
            taken[j] = true;
            group.push_back(j);
        }
        if (nmsType == 1) {
            result.push_back(boxes[i]);
            continue;
        }
        if (nmsType != 2) utils::rassert::failWithText("Wrong nmsType", 0x51e2d84d);
        float total = 0;
        for (const std::size_t k : group) total += std::exp(boxes[k].score);
        ScoredBox merged{};
        for (const std::size_t k : group) {
            // Scores 0.9 and 0.5 give weights of about 0.6 and 0.4, so x1 values 10 and 20 merge
            // to about 14. The weights sum to 1, so a group of one keeps its box, up to rounding.
            const float weight = std::exp(boxes[k].score) / total;
            merged.x1 += weight * boxes[k].x1;
            merged.y1 += weight * boxes[k].y1;
            merged.x2 += weight * boxes[k].x2;
            merged.y2 += weight * boxes[k].y2;
            merged.score += weight * boxes[k].score;
        }
        result.push_back(merged);
    }
}

}  // namespace qel::modules
