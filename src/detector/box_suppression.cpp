#include "detector/box_suppression.h"

#include <algorithm>
#include <cmath>

#include "utils/rassert/error.h"

namespace qel::detector {
namespace {

bool inverted(const CornerBox& b) { return b.x1 > b.x2 || b.y1 > b.y2; }
float area(const CornerBox& b) { return inverted(b) ? 0.0f : (b.x2 - b.x1) * (b.y2 - b.y1); }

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

bool boxesIntersect(const CornerBox& a, const CornerBox& b) {
    if (inverted(a) || inverted(b)) return false;
    return b.x2 >= a.x1 && a.x2 >= b.x1 && b.y2 >= a.y1 && a.y2 >= b.y1;
}

float boxIoU(const CornerBox& a, const CornerBox& b) {
    if (!boxesIntersect(a, b)) return 0;
    const float intersection = (std::min(a.x2, b.x2) - std::max(a.x1, b.x1)) * (std::min(a.y2, b.y2) - std::max(a.y1, b.y1));
    const float united = (a.x2 - a.x1) * (a.y2 - a.y1) + (b.x2 - b.x1) * (b.y2 - b.y1) - intersection;
    return intersection / united;
}

float coveredShare(const CornerBox& inner, const CornerBox& outer) {
    if (!boxesIntersect(inner, outer)) return 0;
    const float own = area(inner);
    if (!(own > 0)) return 0;
    const float common = (std::min(inner.x2, outer.x2) - std::max(inner.x1, outer.x1)) *
                         (std::min(inner.y2, outer.y2) - std::max(inner.y1, outer.y1));
    return common / own;
}

void dropPartsOfFaces(std::vector<ScoredBox>& boxes, float share) {
    const auto inside = [&](const ScoredBox& inner, const ScoredBox& outer) {
        return area(outer.box) > area(inner.box) && coveredShare(inner.box, outer.box) > share;
    };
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
    std::transform(boxes.begin(), boxes.end(), part.begin(), isPart);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < boxes.size(); ++i)
        if (!part[i]) boxes[kept++] = boxes[i];
    boxes.resize(kept);
}

void nmsBoxes(std::vector<ScoredBox>& boxes, std::vector<ScoredBox>& output, int nms_type, float iou_threshold) {
    std::stable_sort(boxes.begin(), boxes.end(), [](const ScoredBox& a, const ScoredBox& b) { return a.score > b.score; });
    std::vector<bool> taken(boxes.size(), false);
    std::vector<const ScoredBox*> group;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        if (taken[i]) continue;
        taken[i] = true;
        group.assign(1, &boxes[i]);
        for (std::size_t k = i + 1; k < boxes.size(); ++k) {
            if (taken[k] || !(boxIoU(boxes[i].box, boxes[k].box) > iou_threshold)) continue;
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

}  // namespace qel::detector
