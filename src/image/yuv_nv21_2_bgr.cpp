#include "image/yuv_nv21_2_bgr.h"

#include <cstddef>
#include <cstdint>

#include "image/yuv_kernels.h"
#include "utils/rassert/error.h"

namespace murn::vultex::yuv_nv21_2_bgr {
namespace detail {
namespace {

using qel::utils::rassert::failAssertion;

// Fills `result` in place when it already matches, else (re)allocates it.
void prepareResult(cv::Mat& result, int rows, int cols, int type) {
    const bool matches = result.dims <= 2 && result.rows == rows && result.cols == cols && result.type() == type &&
                         result.data != nullptr;
    if (!matches) result.create(rows, cols, type);
    QEL_ASSERT(result.isContinuous(), 0);
}

void convertFull(const Kernels& kernels, Layout layout, const std::uint8_t* source, int source_rows,
                 int source_cols, const cv::Rect& crop, cv::Mat& result) {
    QEL_ASSERT(crop.x % 2 == 0, 0);
    QEL_ASSERT(crop.width % 2 == 0, 0);
    prepareResult(result, crop.height, crop.width, CV_8UC(layout.channels));
    const std::size_t cols = static_cast<std::size_t>(source_cols);
    const std::uint8_t* chroma_plane = source + static_cast<std::size_t>(source_rows) * cols;
    const int fast = crop.width / 8 * 8;
    for (int r = 0; r < crop.height;) {
        const int y = crop.y + r;
        const bool pair = r + 1 < crop.height && y % 2 == 0;  // both rows share one chroma row
        const std::uint8_t* chroma = chroma_plane + static_cast<std::size_t>(y / 2) * cols + crop.x;
        const std::uint8_t* luma[2] = {source + static_cast<std::size_t>(y) * cols + crop.x, nullptr};
        std::uint8_t* out[2] = {result.ptr(r), nullptr};
        if (pair) {
            luma[1] = luma[0] + cols;
            out[1] = result.ptr(r + 1);
        }
        kernels.full_rows(luma[0], luma[1], chroma, fast, layout, out[0], out[1]);
        for (int i = 0; i < (pair ? 2 : 1); ++i) {
            for (int c = fast; c < crop.width; ++c) {
                int u, v;
                centredChroma(chroma + (c & ~1), layout.nv12, u, v);
                storePixel(pixelB(luma[i][c], u, v), layout.channels, out[i] + c * layout.channels);
            }
        }
        r += pair ? 2 : 1;
    }
}

void convertHalf(const Kernels& kernels, Layout layout, const std::uint8_t* source, int source_rows,
                 int source_cols, cv::Mat& result) {
    const int rows = source_rows / 2;
    const int cols = source_cols / 2;
    prepareResult(result, rows, cols, CV_8UC(layout.channels));
    const std::size_t stride = static_cast<std::size_t>(source_cols);
    const std::uint8_t* chroma_plane = source + static_cast<std::size_t>(source_rows) * stride;
    const int fast = source_cols / 16 * 8;
    for (int r = 0; r < rows; ++r) {
        const std::uint8_t* top = source + static_cast<std::size_t>(2 * r) * stride;
        const std::uint8_t* bottom = top + stride;
        const std::uint8_t* chroma = chroma_plane + static_cast<std::size_t>(r) * stride;
        std::uint8_t* out = result.ptr(r);
        kernels.half_row(top, chroma, fast, layout, out);
        for (int c = fast; c < cols; ++c) {
            int u, v;
            centredChroma(chroma + 2 * c, layout.nv12, u, v);
            const int sum = top[2 * c] + top[2 * c + 1] + bottom[2 * c] + bottom[2 * c + 1];
            storePixel(pixelD(sum, u, v), layout.channels, out + c * layout.channels);
        }
    }
}

}  // namespace

void convertWith(const Kernels& kernels, bool nv12_flag, const unsigned char* source, int source_rows,
                 int source_cols, const cv::Rect& source_crop, int result_rows, int result_cols, cv::Mat& result,
                 bool with_alpha) {
    QEL_ASSERT(source_cols % 2 == 0, 0);
    QEL_ASSERT(source_crop.x >= 0, 0);
    QEL_ASSERT(source_crop.y >= 0, 0);
    // Sums and products in 64 bits: the sizes come from callers.
    if (std::int64_t{source_crop.x} + source_crop.width > source_cols)
        failAssertion("source_crop.x + source_crop.width <= source_cols", 0);
    if (std::int64_t{source_crop.y} + source_crop.height > source_rows)
        failAssertion("source_crop.y + source_crop.height <= source_rows", 0);
    const std::int64_t scale = result_cols == 0 ? 0 : std::int64_t{source_crop.width} / result_cols;
    QEL_ASSERT(scale == 1 || scale == 2, 0);
    if (source_crop.height != std::int64_t{result_rows} * scale)
        failAssertion("source_crop.height == result_rows * scale", 0);
    if (source_crop.width != std::int64_t{result_cols} * scale)
        failAssertion("source_crop.width == result_cols * scale", 0);
    const bool crop = source_crop.width != source_cols || source_crop.height != source_rows;
    QEL_ASSERT(scale == 1 || !crop, 0);
    QEL_ASSERT(result_cols > 0 && result_rows >= 0, 0x3d0c5e21);

    const Layout layout{nv12_flag, with_alpha ? 4 : 3};
    if (scale == 1)
        convertFull(kernels, layout, source, source_rows, source_cols, source_crop, result);
    else
        convertHalf(kernels, layout, source, source_rows, source_cols, result);
}

}  // namespace detail

void convert_yuv_nv21_2_bgr(bool nv12_flag, const unsigned char* source, int source_rows, int source_cols,
                            const cv::Rect& source_crop, int result_rows, int result_cols, cv::Mat& result,
                            bool with_alpha) {
    static const detail::Kernels& kernels =
        detail::avx2Kernels() ? *detail::avx2Kernels() : detail::scalarKernels();
    detail::convertWith(kernels, nv12_flag, source, source_rows, source_cols, source_crop, result_rows,
                        result_cols, result, with_alpha);
}

}  // namespace murn::vultex::yuv_nv21_2_bgr
