#pragma once
// Uninitialised memory blocks for large buffers: 64-byte aligned; a block of 2 MB or more is
// aligned to 2 MB and advised onto transparent huge pages, so that its first use takes one
// page fault per 2 MB instead of one per 4 KB. Raises std::bad_alloc when the memory cannot
// be had; release with `freeBlock`.
#include <cstddef>

namespace qel::cnn {

void* allocateBlock(std::size_t bytes);
void freeBlock(void* block) noexcept;

}  // namespace qel::cnn
