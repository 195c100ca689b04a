/*
 * Pools windows with AVX2, keeping the running result of up to eight channels in a register. One
 * loop walks the output pixels and clips their windows, a second pools a single pixel, and a small
 * operations type supplies the start, combining and final steps, so max and average share all the
 * looping. The channel count must be a multiple of 4, and the caller must know that the processor
 * has AVX2 and FMA.
 */
#include "cnn/layers/kernels/pooling_kernels.h"

#include <immintrin.h>

// Needed on the operation methods too, as they take and return 256-bit vectors and are called from
// the loops that use them.
#define QEL_AVX2 __attribute__((target("avx2,fma")))

namespace qel::cnn::kernels::avx2 {

namespace {

// Pools one output pixel, 8 channels then 4 at a time. `Ops` gives the start value, the
// combining step and the final step for one vector width.
template <typename Ops>
QEL_AVX2 inline void poolPixel(const float* input, std::int64_t cols, std::int64_t channels, const WindowSpan& r,
                               const WindowSpan& c, float* out, const Ops& ops) {
    std::int64_t ch = 0;
    // The channel block is the outer loop, so the window is walked again for each block and the
    // output is stored once per block. 20 channels take blocks at 0, 8 and 16, the last one 4
    // wide. Within a channel the positions still come row by row as in the scalar form, which
    // keeps the rounding of sums equal.
    for (; ch + 8 <= channels; ch += 8) {
        __m256 acc = ops.start8();
        for (std::int64_t y = r.begin; y < r.end; ++y)
            for (std::int64_t x = c.begin; x < c.end; ++x)
                acc = ops.combine8(acc, _mm256_loadu_ps(input + (y * cols + x) * channels + ch));
        _mm256_storeu_ps(out + ch, ops.finish8(acc));
    }
    for (; ch + 4 <= channels; ch += 4) {
        __m128 acc = ops.start4();
        for (std::int64_t y = r.begin; y < r.end; ++y)
            for (std::int64_t x = c.begin; x < c.end; ++x)
                acc = ops.combine4(acc, _mm_loadu_ps(input + (y * cols + x) * channels + ch));
        _mm_storeu_ps(out + ch, ops.finish4(acc));
    }
}

template <typename Ops>
QEL_AVX2 inline void pool(const float* input, const Size& input_size, float* output, const Size& output_size,
                          const PoolingWindow& w, const Ops& ops) {
    const std::int64_t rows = std::int64_t(input_size.rows);
    const std::int64_t cols = std::int64_t(input_size.cols);
    const std::int64_t channels = std::int64_t(input_size.channels);
    float* out = output;
    for (std::int64_t i = 0; i < std::int64_t(output_size.rows); ++i) {
        const WindowSpan r = insideSpan(i, w.d_row, w.pad_row, w.kernel_rows, rows);
        // Output pixels are written one after the other without gaps; the row span is shared by
        // the whole output row, while the column span changes with j.
        for (std::int64_t j = 0; j < std::int64_t(output_size.cols); ++j, out += channels)
            poolPixel(input, cols, channels, r, insideSpan(j, w.d_col, w.pad_col, w.kernel_cols, cols), out, ops);
    }
}

// max(acc, v) keeps acc unless v is larger, as the scalar form does.
struct MaxOps {
    QEL_AVX2 __m256 start8() const { return _mm256_set1_ps(-1000000000.0f); }
    // `acc` must stay the first operand: the instruction returns the second when either is NaN,
    // which matches the scalar `out > v ? out : v`.
    QEL_AVX2 __m256 combine8(__m256 acc, __m256 v) const { return _mm256_max_ps(acc, v); }
    QEL_AVX2 __m256 finish8(__m256 acc) const { return acc; }
    QEL_AVX2 __m128 start4() const { return _mm_set1_ps(-1000000000.0f); }
    QEL_AVX2 __m128 combine4(__m128 acc, __m128 v) const { return _mm_max_ps(acc, v); }
    QEL_AVX2 __m128 finish4(__m128 acc) const { return acc; }
};

// Sums first and scales once at the end, as the scalar form does; scaling each value before adding
// would round differently. A window with no inside position gives 0 times `inverse_area`.
struct AverageOps {
    float inverse_area;
    QEL_AVX2 __m256 start8() const { return _mm256_setzero_ps(); }
    QEL_AVX2 __m256 combine8(__m256 acc, __m256 v) const { return _mm256_add_ps(acc, v); }
    QEL_AVX2 __m256 finish8(__m256 acc) const { return _mm256_mul_ps(acc, _mm256_set1_ps(inverse_area)); }
    QEL_AVX2 __m128 start4() const { return _mm_setzero_ps(); }
    QEL_AVX2 __m128 combine4(__m128 acc, __m128 v) const { return _mm_add_ps(acc, v); }
    QEL_AVX2 __m128 finish4(__m128 acc) const { return _mm_mul_ps(acc, _mm_set1_ps(inverse_area)); }
};

}  // namespace

QEL_AVX2 void maxPooling(const float* input, const Size& input_size, float* output, const Size& output_size,
                         const PoolingWindow& window) {
    pool(input, input_size, output, output_size, window, MaxOps{});
}

QEL_AVX2 void averagePooling(const float* input, const Size& input_size, float* output, const Size& output_size,
                             const PoolingWindow& window, float inverse_area) {
    // `inverse_area` travels inside the operations object, so the shared loops need no parameter
    // for it.
    pool(input, input_size, output, output_size, window, AverageOps{inverse_area});
}

}  // namespace qel::cnn::kernels::avx2
