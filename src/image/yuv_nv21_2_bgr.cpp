#include "image/yuv_nv21_2_bgr.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

#include <opencv2/core.hpp>
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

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

// Start of the luma and chroma planes of a frame, and their common row stride.
struct Planes {
    const std::uint8_t* luma;
    const std::uint8_t* chroma;
    std::size_t stride;
};

// Output rows [begin, end) of the window `crop` at full resolution. `begin` is 0 or falls on an
// even source row, so the rows sharing a chroma row are paired as in a single pass.
void convertFullRows(const Kernels& kernels, Layout layout, const Planes& planes, const cv::Rect& crop,
                     cv::Mat& result, int begin, int end) {
    const int fast = crop.width / 8 * 8;
    for (int r = begin; r < end;) {
        const int y = crop.y + r;
        const bool pair = r + 1 < end && y % 2 == 0;  // both rows share one chroma row
        const std::uint8_t* chroma = planes.chroma + static_cast<std::size_t>(y / 2) * planes.stride + crop.x;
        const std::uint8_t* luma[2] = {planes.luma + static_cast<std::size_t>(y) * planes.stride + crop.x, nullptr};
        std::uint8_t* out[2] = {result.ptr(r), nullptr};
        if (pair) {
            luma[1] = luma[0] + planes.stride;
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

// Output rows [begin, end) of the whole frame at half resolution.
void convertHalfRows(const Kernels& kernels, Layout layout, const Planes& planes, cv::Mat& result, int begin,
                     int end) {
    const int cols = result.cols;
    const int fast = static_cast<int>(planes.stride) / 16 * 8;
    for (int r = begin; r < end; ++r) {
        const std::uint8_t* top = planes.luma + static_cast<std::size_t>(2 * r) * planes.stride;
        const std::uint8_t* bottom = top + planes.stride;
        const std::uint8_t* chroma = planes.chroma + static_cast<std::size_t>(r) * planes.stride;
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

// Output pixels of one band, and the smallest output run in bands (measured with AVX2 on 6
// threads: 2^16 pixels take about 20 us in one pass, a third less in bands; no gain below
// 40000 pixels).
constexpr std::int64_t kBandPixels = std::int64_t{1} << 15;
constexpr std::int64_t kParallelPixels = std::int64_t{1} << 16;

// Rows per band for `rows` x `cols` output: all rows when the frame is too small to pay for
// the pool or the pool has one thread.
int autoBandRows(int rows, int cols) {
    if (std::int64_t{rows} * cols < kParallelPixels || cv::getNumThreads() <= 1) return std::max(rows, 1);
    return static_cast<int>(std::max<std::int64_t>(1, kBandPixels / cols));
}

// Marks a hand-off between threads that ThreadSanitizer cannot see: OpenCV's pool runs on an
// uninstrumented library.
#if defined(__SANITIZE_THREAD__)
void handOff(const void* token) { __tsan_release(const_cast<void*>(token)); }
void takeOver(const void* token) { __tsan_acquire(const_cast<void*>(token)); }
#else
void handOff(const void*) {}
void takeOver(const void*) {}
#endif

// Calls convert(begin, end) over rows [0, rows) cut into bands of `band_rows` rows after the
// first `lead` rows. As a loop body of OpenCV's pool, each call covers a range of bands.
class Bands : public cv::ParallelLoopBody {
public:
    Bands(int rows, int lead, int band_rows, std::function<void(int, int)> convert)
        : rows_(rows), lead_(lead), band_rows_(band_rows), convert_(std::move(convert)) {}

    int count() const {
        const std::int64_t after_lead = std::max(rows_ - lead_, 0);
        return static_cast<int>(std::max<std::int64_t>((after_lead + band_rows_ - 1) / band_rows_, 1));
    }

    // Runs every band, on the pool when there is more than one.
    void run() const {
        if (count() == 1) return convert_(0, rows_);
        handOff(&started_);
        cv::parallel_for_(cv::Range(0, count()), *this);
        takeOver(&finished_);
    }

    void operator()(const cv::Range& bands) const override {
        takeOver(&started_);
        for (int band = bands.start; band < bands.end; ++band) convert_(bound(band), bound(band + 1));
        handOff(&finished_);
    }

private:
    int bound(int band) const {
        return band == 0 ? 0 : static_cast<int>(std::min<std::int64_t>(rows_, lead_ + std::int64_t{band} * band_rows_));
    }

    int rows_, lead_, band_rows_;
    std::function<void(int, int)> convert_;
    char started_ = 0, finished_ = 0;  // hand-off tokens
};

void convertFull(const Kernels& kernels, Layout layout, const Planes& planes, const cv::Rect& crop, cv::Mat& result,
                 int band_rows) {
    QEL_ASSERT(crop.x % 2 == 0, 0);
    QEL_ASSERT(crop.width % 2 == 0, 0);
    prepareResult(result, crop.height, crop.width, CV_8UC(layout.channels));
    // Bands start on even source rows: after the odd first row of the window, if any.
    Bands(crop.height, crop.y % 2, band_rows + band_rows % 2, [&](int begin, int end) {
        convertFullRows(kernels, layout, planes, crop, result, begin, end);
    }).run();
}

void convertHalf(const Kernels& kernels, Layout layout, const Planes& planes, int rows, int cols, cv::Mat& result,
                 int band_rows) {
    prepareResult(result, rows, cols, CV_8UC(layout.channels));
    Bands(rows, 0, band_rows, [&](int begin, int end) {
        convertHalfRows(kernels, layout, planes, result, begin, end);
    }).run();
}

}  // namespace

void convertWith(const Kernels& kernels, bool nv12_flag, const unsigned char* source, int source_rows,
                 int source_cols, const cv::Rect& source_crop, int result_rows, int result_cols, cv::Mat& result,
                 bool with_alpha, int band_rows) {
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
    const std::size_t stride = static_cast<std::size_t>(source_cols);
    const Planes planes{source, source + static_cast<std::size_t>(source_rows) * stride, stride};
    if (band_rows <= 0) band_rows = autoBandRows(result_rows, result_cols);
    if (scale == 1)
        convertFull(kernels, layout, planes, source_crop, result, band_rows);
    else
        convertHalf(kernels, layout, planes, result_rows, result_cols, result, band_rows);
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
