#pragma once
// Corner boxes (left, top, right, bottom; inverted when left > right or top > bottom), their
// overlap predicates, the suppressions of the detectors (engines and detection blocks alike):
// the grouping one of the ULD detectors, the online one of the RetinaFace and BLF detectors, the
// greedy one of the single-stage blocks, and the suppression of boxes lying mostly inside a
// larger one. Pure functions; any thread.
#include <vector>

namespace qel::detector {

struct CornerBox {
    float x1, y1, x2, y2;
};

struct ScoredBox {
    CornerBox box;
    float score;
};

// How areas are measured: as computed, or truncated toward zero to whole numbers (the object
// detection block's rule: a box under one square pixel has no area).
enum class AreaRule { kExact, kWhole };

// False when either box is inverted; boxes that only touch intersect.
bool boxesIntersect(const CornerBox& a, const CornerBox& b);
// Intersection over union, 0 for boxes that do not intersect. Areas add no pixel; with kWhole
// the intersection and both areas are truncated before they are combined.
float boxIoU(const CornerBox& a, const CornerBox& b, AreaRule areas = AreaRule::kExact);

// The share of `inner`'s area that lies inside `outer`: 0 when either box is inverted or
// `inner` has no area.
float coveredShare(const CornerBox& inner, const CornerBox& outer);

// The share for dropPartsOfFaces of the face detectors that merge several networks: the parts
// seen on ORL photos lie 0.63 to 1 inside their face's box, the false boxes beside a face at
// most 0.42 inside it; boxes of different faces on the shared and group photos do not overlap.
inline constexpr float kPartOfFaceShare = 0.5f;

// Drops the parts of faces: boxes of which more than `share` of the area lies inside a larger
// box, half a face or an eye with its brow that a network took for a face of its own. A box
// mostly inside a larger one is a part of it when the larger scores higher, or when it is the
// only box mostly inside the larger that scores at least as high (a part may score above the
// whole face; a larger box holding two such boxes holds two faces, not one). Every box takes
// part whether dropped or not; the boxes kept stay in order.
void dropPartsOfFaces(std::vector<ScoredBox>& boxes, float share);

// Sorts `boxes` by score, highest first (equal scores keep their order), and groups each box
// not yet taken with every later one that intersects it with an IoU above `iou_threshold` (so
// that even a negative threshold never groups boxes apart, nor an inverted box). Appends one
// box per group to `output`: type 1 the group's head, type 2 the mean of the members' boxes
// and scores weighted by exp(score). Any other type fails at the first group.
void nmsBoxes(std::vector<ScoredBox>& boxes, std::vector<ScoredBox>& output, int nms_type, float iou_threshold);

// Greedy suppression by index, OpenCV's NMSBoxes over corner boxes of four values (a row of
// another count is a box of no area that overlaps nothing): the candidates scoring above
// `score_threshold`, by descending score (equal scores keep their order), the first `top_k` of
// them when 0 < top_k < their count; each is kept while its IoU (measured by `areas`) with
// every box already kept is at most the threshold, and two boxes of no area never both stay;
// after each kept box an `eta` below 1 lowers a threshold above 0.5. `kept` receives the
// indices kept, best first. Boxes and scores of different counts fail with code 0.
void greedyNms(const std::vector<std::vector<float>>& boxes, const std::vector<float>& scores, std::vector<int>& kept,
               int top_k, float score_threshold, float overlap_threshold, float eta, AreaRule areas = AreaRule::kExact);

// Online suppression of candidates (with `box` and `score`): every kept entry whose IoU with
// `candidate` is above `iou_threshold` and that scores lower is removed; one that scores at
// least as high beats the candidate, which is then not appended (but still removes the
// weaker entries it overlaps). The entries kept stay in order.
template <class Candidate>
void insertWithSuppression(std::vector<Candidate>& kept, const Candidate& candidate, float iou_threshold) {
    bool beaten = false;
    auto out = kept.begin();
    for (auto entry = kept.begin(); entry != kept.end(); ++entry) {
        if (boxesIntersect(candidate.box, entry->box) && boxIoU(candidate.box, entry->box) > iou_threshold) {
            if (candidate.score > entry->score) continue;
            beaten = true;
        }
        if (out != entry) *out = *entry;
        ++out;
    }
    kept.erase(out, kept.end());
    if (!beaten) kept.push_back(candidate);
}

}  // namespace qel::detector
