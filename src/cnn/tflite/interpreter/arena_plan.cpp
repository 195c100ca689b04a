/*
 * Assigns arena offsets greedily: tensors are visited from largest to smallest, and each takes the
 * lowest gap among the already placed ones whose lifetimes meet its own.
 */
#include "cnn/tflite/interpreter/arena_plan.h"

#include <algorithm>
#include <numeric>

namespace qel::tflite {

namespace {

constexpr std::size_t kAlignment = 64;

// Rounds up to whole alignment units: 1 and 64 bytes both take 64, and 65 takes 128.
std::size_t aligned(std::size_t bytes) { return (bytes + kAlignment - 1) / kAlignment * kAlignment; }

// Both ends count as in use, so [0, 2] and [2, 4] overlap: step 2 needs both tensors.
bool overlapInTime(const TensorLifetime& a, const TensorLifetime& b) { return a.first <= b.last && b.first <= a.last; }

}  // namespace

ArenaPlan planArena(const std::vector<TensorLifetime>& tensors) {
    ArenaPlan plan;
    plan.offsets.assign(tensors.size(), 0);
    std::vector<std::size_t> order(tensors.size());
    std::iota(order.begin(), order.end(), std::size_t(0));
    // Equal sizes keep their input order, which makes the plan repeatable.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return tensors[a].bytes > tensors[b].bytes; });
    std::vector<std::size_t> placed;
    for (const std::size_t i : order) {
        if (tensors[i].bytes == 0) continue;
        // Byte ranges of the placed tensors alive at the same time, by offset.
        std::vector<std::pair<std::size_t, std::size_t>> busy;
        for (const std::size_t j : placed)
            if (overlapInTime(tensors[i], tensors[j]))
                busy.emplace_back(plan.offsets[j], plan.offsets[j] + aligned(tensors[j].bytes));
        std::sort(busy.begin(), busy.end());
        const std::size_t need = aligned(tensors[i].bytes);
        std::size_t offset = 0;
        for (const auto& range : busy) {
            if (range.first >= offset + need) break;
            // Busy ranges may overlap or nest, so a later one can end earlier; the maximum keeps
            // the offset from moving back.
            offset = std::max(offset, range.second);
        }
        plan.offsets[i] = offset;
        plan.size = std::max(plan.size, offset + need);
        placed.push_back(i);
    }
    return plan;
}

}  // namespace qel::tflite
