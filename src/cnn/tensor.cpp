/*
 * Keeps a tensor's size and its shared buffer in step. Copies take fresh memory, while moves and
 * both assignments go through swap, which only exchanges the two fields.
 */
#include "cnn/tensor.h"

#include "cnn/workspace.h"
#include "utils/rassert/error.h"

#include <algorithm>
#include <limits>

namespace qel::cnn {

namespace {
// Totals above this cannot be a tensor of this engine (the byte count would not fit).
constexpr std::uint64_t kMaxFloats = std::numeric_limits<std::uint64_t>::max() / 8;
}  // namespace

Tensor::Tensor(float* outside, const Size& size)
    : _size(size), _buffer(std::make_shared<AlignedFloats>(outside, size.total())) {}

Tensor::Tensor(const Tensor& other) : _size(other._size) {
    if (!other._buffer) return;
    const std::uint64_t n = other._size.total();
    _buffer = std::make_shared<AlignedFloats>(n);
    std::copy_n(other._buffer->data(), n, _buffer->data());
}

Tensor& Tensor::operator=(const Tensor& other) {
    if (this != &other) {
        // The copy is made in full before the swap, so a failed allocation leaves this tensor as
        // it was.
        Tensor copy(other);
        swap(copy);
    }
    return *this;
}

Tensor::Tensor(Tensor&& other) noexcept { swap(other); }

Tensor& Tensor::operator=(Tensor&& other) noexcept {
    // The temporary empties the source and then carries the old buffer away; a self-move gets its
    // contents back through the second swap.
    Tensor moved(std::move(other));
    swap(moved);
    return *this;
}

void Tensor::resize(const Size& size, Workspace* workspace) {
    QEL_ASSERT(size.channels > 0, 0x00000000);
    QEL_ASSERT(size.rows > 0, 0x00000000);
    QEL_ASSERT(size.cols > 0, 0x00000000);
    // Dividing avoids a wrapped product, and the checks above rule out a zero divisor.
    QEL_ASSERT(size.rows <= kMaxFloats / size.cols / size.channels, 0x5a3c0e71);
    const std::uint64_t n = size.total();
    if (!workspace) {
        if (!_buffer || _buffer->count() < n) {
            // The old buffer is let go first, so this tensor does not hold two at once.
            _buffer.reset();
            _buffer = std::make_shared<AlignedFloats>(n);
        }
    } else if (!_buffer || _buffer->count() != n) {
        _buffer.reset();
        _buffer = workspace->acquire(n);
    }
    _size = size;
}

void Tensor::swap(Tensor& other) noexcept {
    std::swap(_size, other._size);
    _buffer.swap(other._buffer);
}

}  // namespace qel::cnn
