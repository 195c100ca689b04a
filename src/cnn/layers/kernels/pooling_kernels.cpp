/*
 * Pools each channel over a sliding window, one output pixel after another. A shared loop clips
 * the window to the input and calls three steps: one prepares the output pixel, one folds in an
 * input pixel and one finishes. Max and average pooling differ only in these steps and accumulate
 * directly in the output array, so input and output must not overlap. The unqualified functions
 * choose between this form and the AVX2 one.
 */
#include "cnn/layers/kernels/pooling_kernels.h"

#include "cnn/cpu_features.h"

namespace qel::cnn::kernels {

namespace scalar {

namespace {

// Calls `visit(value_index_of_pixel, output_pixel)` for every inside window position of
// every output pixel, rows outer, cols inner; `start(output_pixel)` and `finish(output_pixel)`
// frame each output pixel.
template <typename Start, typename Visit, typename Finish>
void forWindows(const Size& input_size, const Size& output_size, const PoolingWindow& w, Start start,
                Visit visit, Finish finish) {
    // Signed, because a window that starts in the padding has a negative first position.
    const std::int64_t rows = std::int64_t(input_size.rows);
    const std::int64_t cols = std::int64_t(input_size.cols);
    float* out = nullptr;
    for (std::int64_t i = 0; i < std::int64_t(output_size.rows); ++i) {
        // With 5 input rows, step 2, padding 1 and kernel 3, output row 0 covers [0, 2) and row 2
        // covers [3, 5).
        const WindowSpan r = insideSpan(i, w.d_row, w.pad_row, w.kernel_rows, rows);
        for (std::int64_t j = 0; j < std::int64_t(output_size.cols); ++j) {
            const WindowSpan c = insideSpan(j, w.d_col, w.pad_col, w.kernel_cols, cols);
            out = start(i * std::int64_t(output_size.cols) + j);
            for (std::int64_t y = r.begin; y < r.end; ++y)
                for (std::int64_t x = c.begin; x < c.end; ++x) visit((y * cols + x) * std::int64_t(input_size.channels), out);
            finish(out);
        }
    }
}

}  // namespace

void maxPooling(const float* input, const Size& input_size, float* output, const Size& output_size,
                const PoolingWindow& window) {
    const std::uint64_t channels = input_size.channels;
    forWindows(
        input_size, output_size, window,
        [&](std::int64_t pixel) {
            float* out = output + pixel * std::int64_t(channels);
            // Also the result when a window has no inside position or holds only values below it.
            for (std::uint64_t c = 0; c < channels; ++c) out[c] = -1000000000.0f;
            return out;
        },
        [&](std::int64_t at, float* out) {
            for (std::uint64_t c = 0; c < channels; ++c) {
                const float v = input[at + std::int64_t(c)];
                // A comparison with NaN is false and takes v, so a NaN is replaced by the next
                // value visited. The vector form's max has the same rule, so the operand order
                // matters.
                out[c] = out[c] > v ? out[c] : v;
            }
        },
        [](float*) {});
}

void averagePooling(const float* input, const Size& input_size, float* output, const Size& output_size,
                    const PoolingWindow& window, float inverse_area) {
    const std::uint64_t channels = input_size.channels;
    forWindows(
        input_size, output_size, window,
        [&](std::int64_t pixel) {
            float* out = output + pixel * std::int64_t(channels);
            for (std::uint64_t c = 0; c < channels; ++c) out[c] = 0.f;
            return out;
        },
        [&](std::int64_t at, float* out) {
            for (std::uint64_t c = 0; c < channels; ++c) out[c] = out[c] + input[at + std::int64_t(c)];
        },
        [&](float* out) {
            // The factor is the same for every window, however much of it was clipped: four inside
            // values of 9 with inverse_area 1/9 give about 4, not 9.
            for (std::uint64_t c = 0; c < channels; ++c) out[c] = out[c] * inverse_area;
        });
}

}  // namespace scalar

void maxPooling(const float* input, const Size& input_size, float* output, const Size& output_size,
                const PoolingWindow& window) {
    // The channel test guards the results: the vector kernel writes whole groups of 4, so with 6
    // channels the last two would stay unwritten.
    if (hasAvx2Fma() && input_size.channels % 4 == 0)
        avx2::maxPooling(input, input_size, output, output_size, window);
    else
        scalar::maxPooling(input, input_size, output, output_size, window);
}

void averagePooling(const float* input, const Size& input_size, float* output, const Size& output_size,
                    const PoolingWindow& window, float inverse_area) {
    if (hasAvx2Fma() && input_size.channels % 4 == 0)
        avx2::averagePooling(input, input_size, output, output_size, window, inverse_area);
    else
        scalar::averagePooling(input, input_size, output, output_size, window, inverse_area);
}

}  // namespace qel::cnn::kernels
