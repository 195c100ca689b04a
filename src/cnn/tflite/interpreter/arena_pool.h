#pragma once
// The process's pool of arena blocks for interpreters that hold their arena only during a run
// (Interpreter::SetArenaHeld(false)): interpreters that run one after another share one block,
// sized for the largest of them, instead of each keeping its own.
#include "cnn/tflite/interpreter/tensor.h"

#include <cstddef>

namespace qel::tflite::arena_pool {

// The smallest free block of at least `bytes`; when none is, a new block of `bytes`, and the
// largest free block (too small) is released first so that its memory is not kept twice.
AlignedBytes take(std::size_t bytes);
// Returns a block taken with take().
void give(AlignedBytes block);

// While one Member lives the pool keeps its free blocks; when the last one ends they are freed.
class Member {
public:
    Member();
    ~Member();
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;
};

// Free blocks and their bytes (for tests).
struct Holding {
    std::size_t blocks = 0, bytes = 0;
};
Holding holding();

}  // namespace qel::tflite::arena_pool
