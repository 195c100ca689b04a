/*
 * Rounds a request up to whole alignment units and takes it from std::aligned_alloc, so std::free
 * can release it.
 */
#include "cnn/large_blocks.h"

#include <sys/mman.h>

#include <cstdlib>
#include <limits>
#include <new>

namespace qel::cnn {

void* allocateBlock(std::size_t bytes) {
    constexpr std::size_t huge = std::size_t{2} << 20;
    const std::size_t align = bytes >= huge ? huge : 64;
    // Leaves room for the round-up below, which could otherwise wrap to a small size.
    if (bytes > std::numeric_limits<std::size_t>::max() - align) throw std::bad_alloc();
    // 100 bytes become 128 and 3 MB become 4 MB; zero bytes still take one unit.
    const std::size_t rounded = bytes == 0 ? align : (bytes + align - 1) / align * align;
    void* block = std::aligned_alloc(align, rounded);
    if (!block) throw std::bad_alloc();
    // Only a hint: its result is ignored, as the block is usable without huge pages.
    if (align == huge) madvise(block, rounded, MADV_HUGEPAGE);
    return block;
}

void freeBlock(void* block) noexcept { std::free(block); }

}  // namespace qel::cnn
