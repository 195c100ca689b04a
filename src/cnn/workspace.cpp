/*
 * Hands out pooled buffers, using the reference count as the in-use mark: the returned copy raises
 * it to 2 until the caller lets go.
 */
#include "cnn/workspace.h"

namespace qel::cnn {

std::shared_ptr<AlignedFloats> Workspace::acquire(std::uint64_t count) {
    std::shared_ptr<AlignedFloats>* best_fit = nullptr;
    std::shared_ptr<AlignedFloats>* largest_small = nullptr;
    for (auto& entry : buffers) {
        if (entry.use_count() != 1) continue;
        const std::uint64_t n = entry->count();
        if (n >= count) {
            if (!best_fit || n < (*best_fit)->count()) best_fit = &entry;
        } else if (!largest_small || n > (*largest_small)->count()) {
            largest_small = &entry;
        }
    }
    if (best_fit) return *best_fit;
    auto fresh = std::make_shared<AlignedFloats>(count);
    // With free buffers of 50 and 100 floats, a request for 200 replaces the 100, so the pool
    // keeps its length.
    if (largest_small)
        *largest_small = fresh;
    else
        buffers.push_back(fresh);
    return fresh;
}

}  // namespace qel::cnn
