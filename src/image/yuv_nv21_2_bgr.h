#pragma once
// Semi-planar YUV 4:2:0 (NV21, or NV12) to 8-bit blue, green, red pixels.
#include <opencv2/core/mat.hpp>

namespace murn::vultex::yuv_nv21_2_bgr {

// Converts the window `source_crop` of a frame at full resolution (result size = window
// size), or the whole frame at half resolution (result size = frame size / 2); every other
// scale is refused. `source` holds source_rows x source_cols luma bytes followed by
// source_rows / 2 rows of chroma pairs (V, U for NV21; U, V with nv12_flag). Output pixels are
// B, G, R, plus 255 with with_alpha. `result` is filled in place when it already has the output
// size and type over non-null memory, else it is (re)allocated. Fixed point: in each row the
// leading groups of 8 output pixels use 5 fractional bits, the remaining columns 20 bits, so the
// two parts may differ by a few levels. Large outputs are converted in bands of rows on
// OpenCV's thread pool (cv::setNumThreads applies), giving the same bytes as one pass.
// Stateless; safe to call from any thread.
void convert_yuv_nv21_2_bgr(bool nv12_flag, const unsigned char* source, int source_rows, int source_cols,
                            const cv::Rect& source_crop, int result_rows, int result_cols, cv::Mat& result,
                            bool with_alpha);

}  // namespace murn::vultex::yuv_nv21_2_bgr
