/*
 * Takes a float block from allocateBlock and returns it through freeBlock, or wraps outside
 * memory, in which case `_raw` stays null and nothing is freed.
 */
#include "cnn/aligned_floats.h"

#include "cnn/large_blocks.h"
#include "utils/rassert/error.h"

#include <limits>
#include <new>

namespace qel::cnn {

AlignedFloats::AlignedFloats(std::uint64_t count) : _count(count) {
    // Without this test the byte count could wrap: with a 64-bit size, 2^62 floats times 4 bytes
    // gives 0.
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(float)) throw std::bad_alloc();
    _raw.reset(static_cast<float*>(allocateBlock(count * sizeof(float))));
    _data = _raw.get();
}

AlignedFloats::AlignedFloats(float* outside, std::uint64_t count) : _count(count), _data(outside) {
    QEL_ASSERT_BARE(outside && reinterpret_cast<std::uintptr_t>(outside) % align == 0, 0x71c3e5a9);
}

void AlignedFloats::Free::operator()(float* p) const { freeBlock(p); }

}  // namespace qel::cnn
