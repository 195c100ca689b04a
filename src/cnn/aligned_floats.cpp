#include "cnn/aligned_floats.h"

#include "cnn/large_blocks.h"

#include <limits>
#include <new>

namespace qel::cnn {

AlignedFloats::AlignedFloats(std::uint64_t count) : _count(count) {
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(float)) throw std::bad_alloc();
    _raw.reset(static_cast<float*>(allocateBlock(count * sizeof(float))));
    _data = _raw.get();
}

void AlignedFloats::Free::operator()(float* p) const { freeBlock(p); }

}  // namespace qel::cnn
