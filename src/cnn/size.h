#pragma once
// The size of a CNN tensor or module port: {channels, rows, cols}.
#include <cstdint>

namespace qel::cnn {

struct Size {
    std::uint64_t channels = 0;
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;

    std::uint64_t total() const { return channels * rows * cols; }
};

inline bool operator==(const Size& a, const Size& b) {
    return a.channels == b.channels && a.rows == b.rows && a.cols == b.cols;
}
inline bool operator!=(const Size& a, const Size& b) { return !(a == b); }

}  // namespace qel::cnn
