/*
 * Keeps free arena blocks in one process-wide list behind a mutex. Blocks leave it through take
 * and come back through give, by move, so a block has one owner at a time; the member count
 * decides whether returned blocks are kept.
 */
#include "cnn/tflite/interpreter/arena_pool.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace qel::tflite::arena_pool {

namespace {

struct Pool {
    std::mutex lock;
    std::vector<AlignedBytes> free;
    int members = 0;
};

Pool& pool() {
    static Pool* const instance = new Pool;  // never destroyed: members may end after static destruction
    return *instance;
}

}  // namespace

AlignedBytes take(std::size_t bytes) {
    Pool& p = pool();
    // Declared outside the locked scope, so a dropped block is freed without holding up other
    // threads.
    AlignedBytes dropped;
    {
        std::lock_guard<std::mutex> guard(p.lock);
        auto best = p.free.end();
        for (auto it = p.free.begin(); it != p.free.end(); ++it)
            if (it->size() >= bytes && (best == p.free.end() || it->size() < best->size())) best = it;
        if (best != p.free.end()) {
            AlignedBytes block = std::move(*best);
            p.free.erase(best);
            return block;
        }
        if (!p.free.empty()) {
            const auto largest = std::max_element(p.free.begin(), p.free.end(),
                                                  [](const AlignedBytes& a, const AlignedBytes& b) { return a.size() < b.size(); });
            dropped = std::move(*largest);
            p.free.erase(largest);
        }
    }
    dropped = AlignedBytes();  // released before the new block is made
    return AlignedBytes(bytes);
}

void give(AlignedBytes block) {
    Pool& p = pool();
    std::lock_guard<std::mutex> guard(p.lock);
    // With no member alive the block is not stored and is freed with the parameter.
    if (p.members > 0) p.free.push_back(std::move(block));
}

Member::Member() {
    Pool& p = pool();
    std::lock_guard<std::mutex> guard(p.lock);
    ++p.members;
}

Member::~Member() {
    Pool& p = pool();
    // Declared before the guard, so it is destroyed after it: the mutex is released first and the
    // blocks are freed afterwards.
    std::vector<AlignedBytes> released;
    std::lock_guard<std::mutex> guard(p.lock);
    if (--p.members == 0) released.swap(p.free);
}

Holding holding() {
    Pool& p = pool();
    std::lock_guard<std::mutex> guard(p.lock);
    Holding h;
    for (const AlignedBytes& b : p.free) h.blocks += 1, h.bytes += b.size();
    return h;
}

}  // namespace qel::tflite::arena_pool
