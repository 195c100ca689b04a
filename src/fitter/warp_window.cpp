/*
 * Computes one window of an affine warp by building a fixed-point source position for each output
 * pixel and letting cv::remap sample there.
 */
#include "fitter/warp_window.h"

#include <opencv2/imgproc.hpp>

namespace qel::fitter {

cv::Mat warpAffineWindow(const cv::Mat& src, const cv::Matx23f& inverse_map, const cv::Rect& window) {
    // OpenCV's warp: positions in 1/1024 pixel from the row part and the column part rounded
    // apart, then cut to INTER_BITS of fraction for the interpolation table.
    constexpr int kAbBits = 10, kAbScale = 1 << kAbBits;
    // Half a table step: 1024 / 32 / 2 = 16, so the later right shift rounds to the nearest 1/32
    // pixel.
    constexpr int kTable = cv::INTER_TAB_SIZE, kRoundDelta = kAbScale / kTable / 2;
    const cv::Matx23d M = inverse_map;
    cv::Mat xy(window.size(), CV_16SC2), alpha(window.size(), CV_16UC1);
    for (int r = 0; r < window.height; ++r) {
        // Coordinates stay those of the full output, so the rounding does not depend on where the
        // window starts.
        const int y = window.y + r;
        const int x0 = cv::saturate_cast<int>((M(0, 1) * y + M(0, 2)) * kAbScale) + kRoundDelta;
        const int y0 = cv::saturate_cast<int>((M(1, 1) * y + M(1, 2)) * kAbScale) + kRoundDelta;
        auto* positions = xy.ptr<cv::Vec2s>(r);
        auto* fractions = alpha.ptr<std::uint16_t>(r);
        for (int c = 0; c < window.width; ++c) {
            const int x = window.x + c;
            // Source position 2.5 is 2560, plus 16 is 2576, and shifted by 5 is 80: whole pixel 80
            // >> 5 = 2, fraction 80 & 31 = 16 of 32.
            const int X = (x0 + cv::saturate_cast<int>(M(0, 0) * x * kAbScale)) >> (kAbBits - cv::INTER_BITS);
            const int Y = (y0 + cv::saturate_cast<int>(M(1, 0) * x * kAbScale)) >> (kAbBits - cv::INTER_BITS);
            positions[c] = {cv::saturate_cast<short>(X >> cv::INTER_BITS), cv::saturate_cast<short>(Y >> cv::INTER_BITS)};
            fractions[c] = static_cast<std::uint16_t>((Y & (kTable - 1)) * kTable + (X & (kTable - 1)));
        }
    }
    cv::Mat out;
    cv::remap(src, out, xy, alpha, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
    return out;
}

}  // namespace qel::fitter
