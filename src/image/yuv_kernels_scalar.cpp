// Reference row kernels: the fixed-point formulas pixel by pixel.
#include "image/yuv_kernels.h"

namespace murn::vultex::yuv_nv21_2_bgr::detail {
namespace {

void fullRowScalar(const std::uint8_t* luma, const std::uint8_t* chroma, int count, Layout layout,
                   std::uint8_t* out) {
    for (int c = 0; c < count; ++c) {
        int u, v;
        // Clearing the low bit makes two neighbouring columns share one chroma pair: columns 4 and
        // 5 both read bytes 4 and 5.
        centredChroma(chroma + (c & ~1), layout.nv12, u, v);
        storePixel(pixelA(luma[c], u, v), layout.channels, out + c * layout.channels);
    }
}

void fullRowsScalar(const std::uint8_t* luma0, const std::uint8_t* luma1, const std::uint8_t* chroma, int count,
                    Layout layout, std::uint8_t* out0, std::uint8_t* out1) {
    fullRowScalar(luma0, chroma, count, layout, out0);
    // A null luma1 means a single row, and out1 is then left untouched. Otherwise both rows reuse
    // the same chroma row.
    if (luma1) fullRowScalar(luma1, chroma, count, layout, out1);
}

void halfRowScalar(const std::uint8_t* luma, const std::uint8_t* chroma, int count, Layout layout,
                   std::uint8_t* out) {
    for (int c = 0; c < count; ++c) {
        int u, v;
        // Here count is in output pixels: pixel 3 takes luma bytes 6 and 7 and the chroma pair at
        // the same offsets, so the row must hold 2 * count bytes of each.
        centredChroma(chroma + 2 * c, layout.nv12, u, v);
        storePixel(pixelC(luma[2 * c], luma[2 * c + 1], u, v), layout.channels, out + c * layout.channels);
    }
}

}  // namespace

const Kernels& scalarKernels() {
    static const Kernels kernels{fullRowsScalar, halfRowScalar};
    return kernels;
}

}  // namespace murn::vultex::yuv_nv21_2_bgr::detail
