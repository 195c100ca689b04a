#pragma once
// A three-dimensional float array {channels, rows, cols}, channels innermost: the value of
// channel c at row r and column k lies at (r * cols + k) * channels + c. The buffer is
// 32-byte aligned and shared; it may hold more floats than size().total(). Copying makes a
// deep copy of exactly total() floats. Not synchronised.
#include "cnn/aligned_floats.h"
#include "cnn/size.h"

#include <memory>

namespace qel::cnn {

class Workspace;

class Tensor {
public:
    Tensor() = default;
    // A tensor of `size` over `outside` (32-byte aligned), memory owned elsewhere that must
    // outlive the tensor's use of it; resizing to another total takes a buffer of its own.
    Tensor(float* outside, const Size& size);
    Tensor(const Tensor& other);
    Tensor& operator=(const Tensor& other);
    // Moving leaves the source empty (size {0, 0, 0}, no buffer).
    Tensor(Tensor&& other) noexcept;
    Tensor& operator=(Tensor&& other) noexcept;

    const Size& size() const { return _size; }
    float* data() { return _buffer ? _buffer->data() : nullptr; }
    const float* data() const { return _buffer ? _buffer->data() : nullptr; }

    // Gives the tensor `size` and a buffer of at least size.total() floats; values are
    // unspecified afterwards. Without a workspace a large enough buffer is kept; with one,
    // only a buffer of exactly the total is kept, otherwise one is taken from the pool.
    void resize(const Size& size, Workspace* workspace = nullptr);

    void swap(Tensor& other) noexcept;

private:
    Size _size;
    std::shared_ptr<AlignedFloats> _buffer;
};

}  // namespace qel::cnn
