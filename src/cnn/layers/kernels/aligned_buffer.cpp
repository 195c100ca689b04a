/*
 * Allocates float storage in whole 64-byte lines and zeroes all of it, padding included; the
 * deleter pairs allocateBlock with freeBlock.
 */
#include "cnn/layers/kernels/aligned_buffer.h"

#include "cnn/large_blocks.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace qel::cnn::kernels {

void FreeAligned::operator()(float* p) const { freeBlock(p); }

AlignedBuffer alignedZeros(std::size_t count) {
    constexpr std::size_t kLine = 64;
    // Keeps the byte count below from wrapping.
    if (count > (static_cast<std::size_t>(-1) - kLine) / sizeof(float)) throw std::bad_alloc();
    // 17 floats take 68 bytes, rounded to 128; a count of 0 still gets one line.
    const std::size_t bytes = (std::max<std::size_t>(count, 1) * sizeof(float) + kLine - 1) / kLine * kLine;
    void* p = allocateBlock(bytes);
    std::memset(p, 0, bytes);
    return AlignedBuffer(static_cast<float*>(p));
}

}  // namespace qel::cnn::kernels
