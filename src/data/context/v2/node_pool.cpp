#include "data/context/v2/node_pool.h"

#include "utils/thread_exit_destroyed.h"

namespace qel::data::context::v2::node_pool {

namespace {

constexpr std::size_t kSteps = kLargestBlock / kStep;

struct FreeBlock {
    FreeBlock* next;
};

// The calling thread's kept blocks. Trivially destructible, so that frees after the thread's
// end of life (other thread-local objects holding Contexts) still find it: they free at once.
struct Lists {
    FreeBlock* heads[kSteps];
    std::size_t kept;
    bool draining;  // the thread frees its kept blocks when it ends
    bool ended;
};

thread_local Lists lists{};

// The step of a block of `bytes` bytes (1 for 16 bytes and fewer).
std::size_t stepOf(std::size_t bytes) noexcept { return bytes <= kStep ? 1 : (bytes + kStep - 1) / kStep; }

void freeKept() noexcept {
    for (std::size_t step = 1; step <= kSteps; ++step) {
        FreeBlock*& head = lists.heads[step - 1];
        while (head != nullptr) {
            FreeBlock* next = head->next;
            ::operator delete(head, step * kStep);
            head = next;
        }
    }
    lists.kept = 0;
}

struct Drain {
    ~Drain() {
        freeKept();
        lists.ended = true;
    }
};

// Registers the end-of-thread free; once per thread, from an allocation (which may throw).
void drainAtThreadEnd() {
    VULTEX_THREAD_EXIT_DESTROYED(static thread_local Drain drain;)
    (void)drain;
    lists.draining = true;
}

}  // namespace

void* allocate(std::size_t bytes) {
    if (!kKeeps || bytes > kLargestBlock) return ::operator new(bytes);
    const std::size_t step = stepOf(bytes);
    Lists& own = lists;
    if (FreeBlock* block = own.heads[step - 1]) {
        own.heads[step - 1] = block->next;
        own.kept -= step * kStep;
        return block;
    }
    if (!own.draining && !own.ended) drainAtThreadEnd();
    return ::operator new(step * kStep);
}

void release(void* block, std::size_t bytes) noexcept {
    if (block == nullptr) return;
    // Sized frees: the sanitizer builds check each size against the block's.
    if (!kKeeps || bytes > kLargestBlock) {
        ::operator delete(block, bytes);
        return;
    }
    const std::size_t step = stepOf(bytes);
    Lists& own = lists;
    // A thread that never allocated has no end-of-thread free: it keeps nothing.
    if (!own.draining || own.ended || own.kept + step * kStep > kKeptBytes) {
        ::operator delete(block, step * kStep);
        return;
    }
    auto* kept = static_cast<FreeBlock*>(block);
    kept->next = own.heads[step - 1];
    own.heads[step - 1] = kept;
    own.kept += step * kStep;
}

std::size_t keptBytes() noexcept { return lists.kept; }

}  // namespace qel::data::context::v2::node_pool
