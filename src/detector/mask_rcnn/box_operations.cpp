/*
 * Implements the box arithmetic that both network stages share: conversion from pixels to unit
 * coordinates, refinement by regression values, and greedy suppression of overlaps. Refinement
 * marks a lost box as (0, 0, 0, 0) instead of removing it, so results stay aligned with their
 * indices and scores; callers filter out the empty boxes.
 */
#include "detector/mask_rcnn/box_operations.h"

#include <queue>
#include <utility>

namespace qel::processing {

void normalizeBox(Box& box, int width, int height) {
    const float w = static_cast<float>(width - 1), h = static_cast<float>(height - 1);
    // In an image 201 pixels wide, x = 50 becomes 50 / 200 = 0.25 and a width of 101 becomes 100 /
    // 200 = 0.5. A box covering the full width gets exactly 1.
    box = Box(box.x / w, box.y / h, (box.width - 1.0f) / w, (box.height - 1.0f) / h);
}

void normalizeBoxes(std::vector<Box>& boxes, int width, int height) {
    for (Box& box : boxes) normalizeBox(box, width, height);
}

Box applyBoxDeltas(const Box& box, const float* deltas, const std::array<float, 4>& deviations, const Box& window) {
    // Shifts are measured in box sizes: with height 0.2, deviation 0.1 and a delta of 1, the
    // centre moves down by 0.02. Sizes change by an exponential factor, so a delta of 0 keeps
    // them.
    const float cy = box.y + 0.5f * box.height + box.height * (deltas[0] * deviations[0]);
    const float cx = box.x + 0.5f * box.width + box.width * (deltas[1] * deviations[1]);
    const float h = box.height * std::exp(deltas[2] * deviations[2]);
    const float w = box.width * std::exp(deltas[3] * deviations[3]);
    const float y1 = cy - 0.5f * h, x1 = cx - 0.5f * w;
    // With the computed edge as first argument, std::max and std::min pass a NaN on instead of
    // replacing it by the window's edge. The comparisons below are then false and the empty box is
    // returned.
    const float left = std::max(x1, window.x), top = std::max(y1, window.y);
    const float right = std::min(x1 + w, window.x + window.width), bottom = std::min(y1 + h, window.y + window.height);
    if (right - left > 0.0f && bottom - top > 0.0f) return Box(left, top, right - left, bottom - top);
    return Box(0, 0, 0, 0);
}

std::vector<Box> applyBoxDeltas(const std::vector<Box>& boxes, const std::vector<std::size_t>& indices,
                                const float* deltas, const std::array<float, 4>& deviations, const Box& window) {
    std::vector<Box> refined;
    refined.reserve(indices.size());
    for (const std::size_t k : indices) refined.push_back(applyBoxDeltas(boxes[k], deltas + 4 * k, deviations, window));
    return refined;
}

namespace {

struct Kept {
    float x1, y1, x2, y2, area;
};

bool suppresses(const Kept& kept, const Kept& candidate, float iouThreshold) {
    const float iw = std::min(candidate.x2, kept.x2) - std::max(candidate.x1, kept.x1);
    const float ih = std::min(candidate.y2, kept.y2) - std::max(candidate.y1, kept.y1);
    const float intersection = iw > 0.0f && ih > 0.0f ? iw * ih : 0.0f;
    // The area test runs first, so the division is never reached with an empty intersection. Two
    // boxes of area 1 sharing 0.5 have an IoU of 0.5 / 1.5, about 0.33.
    return static_cast<double>(intersection) > 1e-6 && intersection / (candidate.area + kept.area - intersection) > iouThreshold;
}

}  // namespace

std::vector<std::uint64_t> nonMaxSuppression(const std::vector<Box>& boxes, const std::vector<float>& scores,
                                             std::uint64_t maxOutput, float iouThreshold, float scoreThreshold) {
    const std::uint64_t limit = std::min<std::uint64_t>(maxOutput, boxes.size());
    std::vector<std::pair<float, std::uint64_t>> candidates;
    // A NaN score fails this comparison, so it never enters the queue, where it would break the
    // ordering.
    for (std::size_t i = 0; i < scores.size() && i < boxes.size(); ++i)
        if (scores[i] > scoreThreshold) candidates.emplace_back(scores[i], i);
    // Pairs compare by score and then by position, so of two equal scores the one with the larger
    // position comes out first.
    std::priority_queue<std::pair<float, std::uint64_t>> queue(std::less<std::pair<float, std::uint64_t>>(), std::move(candidates));

    std::vector<std::uint64_t> keptPositions;
    std::vector<Kept> kept;
    while (!queue.empty() && keptPositions.size() < limit) {
        const std::uint64_t i = queue.top().second;
        queue.pop();
        const Box& b = boxes[i];
        const Kept candidate{b.x, b.y, b.x + b.width, b.y + b.height, b.width * b.height};
        bool suppressed = false;
        // Starting from the latest kept box affects only how soon a match is found, not the
        // outcome.
        for (auto k = kept.rbegin(); k != kept.rend() && !suppressed; ++k) suppressed = suppresses(*k, candidate, iouThreshold);
        if (suppressed) continue;
        kept.push_back(candidate);
        keptPositions.push_back(i);
    }
    return keptPositions;
}

}  // namespace qel::processing
