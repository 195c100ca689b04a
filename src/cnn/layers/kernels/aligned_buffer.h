#pragma once
// Zeroed float storage starting on a cache-line boundary, for weights the vector kernels
// stream (a load never straddles two lines); storage of 2 MB or more lies on transparent huge
// pages (cnn::allocateBlock), so that a layer whose weights are read from memory each run walks
// the page tables once per 2 MB.
#include <cstddef>
#include <memory>

namespace qel::cnn::kernels {

struct FreeAligned {
    void operator()(float* p) const;
};
using AlignedBuffer = std::unique_ptr<float[], FreeAligned>;

// Raises std::bad_alloc when the memory cannot be had.
AlignedBuffer alignedZeros(std::size_t count);

}  // namespace qel::cnn::kernels
