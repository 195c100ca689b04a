/*
 * Keeps one process-wide list of clear callbacks and one keep flag. A clear drops the flag and
 * copies the list in a single locked step, so a cache registered while callbacks run is first
 * called by the next clear. A callback must not call clearAlgorithmsCache itself, because
 * `clearing` is still held and is not recursive.
 */
#include "utils/algorithms_cache.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "utils/never_destroyed.h"

namespace qel::utils {
namespace {

struct Entry {
    const void* owner;
    std::function<void()> clear;
};

struct Registry {
    std::mutex clearing;  // serialises clears; taken before `lock`, never after it
    std::mutex lock;      // guards `entries`
    std::vector<Entry> entries;
    std::atomic<bool> keep{false};
};

Registry& registry() {
    static const NeverDestroyed<Registry> instance;
    return *instance;
}

}  // namespace

void keepAlgorithmsCache() { registry().keep.store(true, std::memory_order_release); }

bool isAlgorithmsCacheKept() { return registry().keep.load(std::memory_order_acquire); }

void registerAlgorithmsCache(const void* owner, std::function<void()> clear) {
    auto& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    // The first callback registered for an owner stays; a later one for the same address is
    // dropped.
    for (const auto& entry : r.entries)
        if (entry.owner == owner) return;
    r.entries.push_back({owner, std::move(clear)});
}

void clearAlgorithmsCache() {
    auto& r = registry();
    std::lock_guard<std::mutex> clearing(r.clearing);
    std::vector<Entry> entries;
    {
        std::lock_guard<std::mutex> guard(r.lock);
        r.keep.store(false, std::memory_order_release);
        entries = r.entries;
    }
    for (const auto& entry : entries) entry.clear();
}

}  // namespace qel::utils
