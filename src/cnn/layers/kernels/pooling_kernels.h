#pragma once
// Window pooling over tensors with channels innermost. `scalar` is the reference (any
// channel count); `avx2` needs channel counts that are multiples of 4 and gives the same
// bits; the unqualified functions pick one at run time (the scalar one for 1 to 3 channels).
#include "cnn/size.h"

#include <cstdint>

namespace qel::cnn::kernels {

struct PoolingWindow {
    std::int64_t pad_row;
    std::int64_t pad_col;
    std::int64_t kernel_rows;
    std::int64_t kernel_cols;
    std::int64_t d_row;
    std::int64_t d_col;
};

// Max pooling starts each result at -1e9; average pooling sums the inside positions in
// visiting order (rows outer) and multiplies by `inverse_area`.
#define QEL_POOLING_KERNELS                                                                         \
    void maxPooling(const float* input, const Size& input_size, float* output, const Size& output_size, \
                    const PoolingWindow& window);                                                   \
    void averagePooling(const float* input, const Size& input_size, float* output,                 \
                        const Size& output_size, const PoolingWindow& window, float inverse_area);

namespace scalar {
QEL_POOLING_KERNELS
}
namespace avx2 {
QEL_POOLING_KERNELS
}
QEL_POOLING_KERNELS

#undef QEL_POOLING_KERNELS

// The rows (or cols) of a window that lie inside the input: [begin, end).
struct WindowSpan {
    std::int64_t begin;
    std::int64_t end;
};
inline WindowSpan insideSpan(std::int64_t output_index, std::int64_t step, std::int64_t pad, std::int64_t kernel,
                             std::int64_t input_extent) {
    const std::int64_t first = output_index * step - pad;
    const std::int64_t begin = first < 0 ? 0 : first;
    const std::int64_t last = first + kernel;
    return {begin, last < input_extent ? last : input_extent};
}

}  // namespace qel::cnn::kernels
