#include "cnn/aligned_floats.h"

#include "utils/rassert/error.h"

#include <limits>
#include <new>

namespace qel::cnn {

AlignedFloats::AlignedFloats(std::uint64_t count) : _count(count) {
    if (count > (std::numeric_limits<std::size_t>::max() - (align - 1)) / sizeof(float))
        throw std::bad_alloc();
    _raw.reset(new unsigned char[count * sizeof(float) + (align - 1)]);
    const auto raw = reinterpret_cast<std::uintptr_t>(_raw.get());
    const std::uintptr_t aligned_ptr = (raw + (align - 1)) & ~std::uintptr_t(align - 1);
    QEL_ASSERT(size_t(aligned_ptr) % align == 0, 0x00000000);
    _data = reinterpret_cast<float*>(aligned_ptr);
}

}  // namespace qel::cnn
