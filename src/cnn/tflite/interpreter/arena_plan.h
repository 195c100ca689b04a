#pragma once
// Places the computed tensors of an interpreter in one block of memory: tensors in use at the
// same step never share bytes, others may, so the working set of an invoke stays small.
#include <cstddef>
#include <vector>

namespace qel::tflite {

struct TensorLifetime {
    std::size_t bytes = 0;  // 0: the tensor gets no place
    int first = 0;          // the steps [first, last] that use it
    int last = 0;
};

struct ArenaPlan {
    std::vector<std::size_t> offsets;  // 64-byte aligned, one per lifetime
    std::size_t size = 0;
};

// Largest tensors first, each at the lowest offset free during its lifetime.
ArenaPlan planArena(const std::vector<TensorLifetime>& tensors);

}  // namespace qel::tflite
