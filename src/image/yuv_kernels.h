#pragma once
// Row kernels of the YUV to BGR conversion. The scalar set is the reference; the AVX2 set
// gives the same bytes. Chroma values passed to the pixel formulas are already centred (- 128).
#include <algorithm>
#include <cstdint>

#include <opencv2/core/mat.hpp>

namespace murn::vultex::yuv_nv21_2_bgr::detail {

struct Bgr {
    std::uint8_t b, g, r;
};

inline std::uint8_t saturate(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

// Full resolution, 5 fractional bits.
inline Bgr pixelA(int y, int u, int v) {
    const int l = 37 * std::max(y - 16, 0);
    return {saturate((l + 64 * u + 16) >> 5), saturate((l - 26 * v - 12 * u + 16) >> 5),
            saturate((l + 51 * v + 16) >> 5)};
}

// Full resolution, 20 fractional bits (BT.601 video range).
inline Bgr pixelB(int y, int u, int v) {
    const int l = (std::max(y, 16) - 16) * 1220542;
    return {saturate((l + 2116026 * u + 524288) >> 20), saturate((l - 852492 * v - 409993 * u + 524288) >> 20),
            saturate((l + 1673527 * v + 524288) >> 20)};
}

// Half resolution, 5 fractional bits, from the top pair of luma values of a 2 x 2 block.
inline Bgr pixelC(int y0, int y1, int u, int v) {
    const int l = 9 * std::max(2 * (y0 + y1) - 64, 0);
    return {saturate((l + 64 * u + 16) >> 5), saturate((l - 26 * v - 12 * u + 16) >> 5),
            saturate((l + 51 * v + 16) >> 5)};
}

// Half resolution, 20 fractional bits, from the sum of the four luma values of a block.
inline Bgr pixelD(int sum, int u, int v) {
    const int l = std::max(sum, 64) * 305135 - 19004352;
    return {saturate((l + 2116026 * u) >> 20), saturate((l - 409993 * u - 852492 * v) >> 20),
            saturate((l + 1673527 * v) >> 20)};
}

inline void storePixel(Bgr p, int channels, std::uint8_t* out) {
    out[0] = p.b;
    out[1] = p.g;
    out[2] = p.r;
    if (channels == 4) out[3] = 255;
}

// Chroma order and output channel count of one conversion.
struct Layout {
    bool nv12;
    int channels;  // 3 or 4
};

// (U - 128, V - 128) of the chroma pair starting at `pair`.
inline void centredChroma(const std::uint8_t* pair, bool nv12, int& u, int& v) {
    u = (nv12 ? pair[0] : pair[1]) - 128;
    v = (nv12 ? pair[1] : pair[0]) - 128;
}

// Kernel A over `count` pixels (a multiple of 8) of one luma row, or two (luma1 and out1 not
// null) that share the chroma row `chroma`; pixel c takes the chroma pair at 2 * (c / 2).
using FullRowsFn = void (*)(const std::uint8_t* luma0, const std::uint8_t* luma1, const std::uint8_t* chroma,
                            int count, Layout layout, std::uint8_t* out0, std::uint8_t* out1);
// Kernel C over `count` output pixels (a multiple of 8): output pixel c takes luma bytes 2c and
// 2c + 1 of the top row and the chroma pair at 2c.
using HalfRowFn = void (*)(const std::uint8_t* luma, const std::uint8_t* chroma, int count, Layout layout,
                           std::uint8_t* out);

struct Kernels {
    FullRowsFn full_rows;
    HalfRowFn half_row;
};

const Kernels& scalarKernels();
// Null when the processor lacks AVX2.
const Kernels* avx2Kernels();

// The whole conversion (checks included) with the given fast kernels, in bands of `band_rows`
// output rows (rounded up to even at full resolution) run on OpenCV's thread pool; 0 picks one
// band for small frames and bands of a fixed pixel count for large ones. Every banding gives
// the same bytes.
void convertWith(const Kernels& kernels, bool nv12_flag, const unsigned char* source, int source_rows,
                 int source_cols, const cv::Rect& source_crop, int result_rows, int result_cols, cv::Mat& result,
                 bool with_alpha, int band_rows = 0);

}  // namespace murn::vultex::yuv_nv21_2_bgr::detail
