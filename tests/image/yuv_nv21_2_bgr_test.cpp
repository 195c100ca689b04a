/*
 * Checks the conversion of semi-planar YUV frames to BGR or BGRA, at full and at half resolution,
 * against fixed levels, a floating-point reference and OpenCV. A row is split between two
 * formulas: the leading output columns, in whole groups of 8, use a coarse 5-bit one (kernel A at
 * full, C at half resolution), and the remaining columns a 20-bit one (B and D). The expected
 * values therefore depend on the column as well as on the pixel. Most tests call the public
 * function through two small helpers, while the AVX2 test passes chosen kernel sets to
 * convertWith. The last tests cover refused geometry and when the caller's output buffer is
 * reused.
 */
#include "image/yuv_nv21_2_bgr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "image/yuv_kernels.h"
#include "image_test_data.h"
#include "support/engine_error.h"

using murn::vultex::yuv_nv21_2_bgr::convert_yuv_nv21_2_bgr;
namespace detail = murn::vultex::yuv_nv21_2_bgr::detail;
using vultex_test::EngineError;
using vultex_test::errorOf;

namespace {

// The conversion's formulas, pixel by pixel with floating-point floor division, as an
// independent reference for the row kernels.
struct Reference {
    // Held by reference, so the frame has to outlive the Reference.
    const std::vector<std::uint8_t>& frame;
    int rows, cols;
    bool nv12;

    static int sat(double v) { return static_cast<int>(std::clamp(v, 0.0, 255.0)); }
    // Floor rounds towards minus infinity as an arithmetic right shift does: shr(-1, 5) is -1,
    // where integer division would give 0.
    static int shr(long long v, int n) { return static_cast<int>(std::floor(static_cast<double>(v) / (1 << n))); }

    int luma(int y, int x) const { return frame[static_cast<std::size_t>(y) * cols + x]; }
    void chroma(int y, int x, int& u, int& v) const {
        // Chroma follows rows * cols luma bytes, and one chroma row of cols bytes serves two luma
        // rows. In a 10 x 44 frame, pixel (3, 5) has its pair at 440 + 44 + 4 = 488.
        const std::size_t pair = static_cast<std::size_t>(rows) * cols + static_cast<std::size_t>(y / 2) * cols + 2 * (x / 2);
        // NV12 stores U first and NV21 stores V first. Subtracting 128 makes neutral chroma zero.
        u = frame[pair + (nv12 ? 0 : 1)] - 128;
        v = frame[pair + (nv12 ? 1 : 0)] - 128;
    }
    // Full resolution; `fast`: the 5-bit kernel, else the 20-bit one.
    cv::Vec3b full(int y, int x, bool fast) const {
        int u, v;
        chroma(y, x, u, v);
        const int l = luma(y, x);
        if (fast) {
            // Luma 235 with neutral chroma gives 37 * 219 = 8103, and (8103 + 16) >> 5 = 253, so
            // white stays below 255 in this kernel.
            const int t = 37 * std::max(l - 16, 0);
            return {uchar(sat(shr(t + 64 * u + 16, 5))), uchar(sat(shr(t - 26 * v - 12 * u + 16, 5))),
                    uchar(sat(shr(t + 51 * v + 16, 5)))};
        }
        // Luma below 16 counts as 16. For 235, 219 * 1220542 + 524288 shifted by 20 gives 255;
        // 524288 is half of 1 << 20 and rounds to nearest.
        const long long t = (std::max(l, 16) - 16) * 1220542LL;
        return {uchar(sat(shr(t + 2116026LL * u + 524288, 20))),
                uchar(sat(shr(t - 852492LL * v - 409993LL * u + 524288, 20))),
                uchar(sat(shr(t + 1673527LL * v + 524288, 20)))};
    }
    // Half resolution, output pixel (r, c).
    cv::Vec3b half(int r, int c, bool fast) const {
        int u, v;
        // Output pixel (r, c) covers one 2 x 2 luma block, which has exactly one chroma pair, so
        // chroma needs no averaging.
        chroma(2 * r, 2 * c, u, v);
        if (fast) {
            // Only the two top pixels of the block are read. Their sum is doubled to stand for
            // four pixels, so the black offset is 4 * 16 = 64. Two pixels of 235 give 9 * (940 -
            // 64) = 7884, and (7884 + 16) >> 5 = 246.
            const int t = 9 * std::max(2 * (luma(2 * r, 2 * c) + luma(2 * r, 2 * c + 1)) - 64, 0);
            return {uchar(sat(shr(t + 64 * u + 16, 5))), uchar(sat(shr(t - 26 * v - 12 * u + 16, 5))),
                    uchar(sat(shr(t + 51 * v + 16, 5)))};
        }
        // All four pixels are summed, with a floor of 64, the sum of four black ones.
        const int s = std::max(luma(2 * r, 2 * c) + luma(2 * r, 2 * c + 1) + luma(2 * r + 1, 2 * c) +
                                   luma(2 * r + 1, 2 * c + 1), 64);
        // The rounding term is already in the constant: a sum of 64 gives 64 * 305135 - 19004352 =
        // 524288, half of 1 << 20. That is why the lines below add none, unlike the
        // full-resolution formula.
        const long long t = s * 305135LL - 19004352;
        return {uchar(sat(shr(t + 2116026LL * u, 20))), uchar(sat(shr(t - 409993LL * u - 852492LL * v, 20))),
                uchar(sat(shr(t + 1673527LL * v, 20)))};
    }
};

// A frame of uniform luma `y` and chroma pairs (first, second).
std::vector<std::uint8_t> uniformFrame(int rows, int cols, std::uint8_t y, std::uint8_t first, std::uint8_t second) {
    std::vector<std::uint8_t> frame(static_cast<std::size_t>(rows) * cols, y);
    // One pair for each 2 x 2 block: a 2 x 10 frame gets 5 pairs, 10 bytes after its 20 luma
    // bytes.
    for (int i = 0; i < rows * cols / 4; ++i) {
        frame.push_back(first);
        frame.push_back(second);
    }
    return frame;
}

// The result has the size of the crop, which selects full resolution.
cv::Mat convertFull(const std::vector<std::uint8_t>& frame, int rows, int cols, const cv::Rect& crop, bool nv12 = false,
                    bool alpha = false) {
    cv::Mat out;
    convert_yuv_nv21_2_bgr(nv12, frame.data(), rows, cols, crop, crop.height, crop.width, out, alpha);
    return out;
}

// The crop is always the whole frame, since half resolution is refused for a smaller window.
cv::Mat convertHalf(const std::vector<std::uint8_t>& frame, int rows, int cols, bool nv12 = false, bool alpha = false) {
    cv::Mat out;
    convert_yuv_nv21_2_bgr(nv12, frame.data(), rows, cols, cv::Rect(0, 0, cols, rows), rows / 2, cols / 2, out, alpha);
    return out;
}

}  // namespace

TEST(YuvToBgr, FixedPointLevelsOfBothKernels) {
    struct Case {
        const char* what;
        std::uint8_t y;
        int fast, slow;  // value of every channel in kernel A / kernel B columns
    } cases[] = {{"white", 235, 253, 255}, {"mid gray", 128, 130, 130}, {"black", 16, 0, 0}, {"below black", 5, 0, 0}};
    // Neutral chroma leaves all three channels equal. At width 10, columns 0 to 7 come from kernel
    // A and columns 8 and 9 from kernel B. Mid gray is 130 in both: (37 * 112 + 16) >> 5 in kernel
    // A.
    for (const Case& c : cases) {
        const auto frame = uniformFrame(2, 10, c.y, 128, 128);
        const cv::Mat out = convertFull(frame, 2, 10, cv::Rect(0, 0, 10, 2));
        for (int x = 0; x < 10; ++x)
            EXPECT_EQ(out.at<cv::Vec3b>(1, x), cv::Vec3b::all(x < 8 ? c.fast : c.slow)) << c.what << " column " << x;
    }
    // A crop 6 wide is all kernel B.
    const auto white = uniformFrame(2, 10, 235, 128, 128);
    // Kernel A would give 253 here, so a single column handled by it would be counted. reshape(1)
    // is needed because countNonZero accepts one channel only.
    EXPECT_EQ(cv::countNonZero(convertFull(white, 2, 10, cv::Rect(2, 0, 6, 2)).reshape(1) != 255), 0);
}

TEST(YuvToBgr, HalfResolutionKernelsReadDifferentLuma) {
    // Block row 0 is uniform 235; block row 1 has top 16 and bottom 235, and kernel C sees
    // only the top row. Neutral chroma.
    std::vector<std::uint8_t> split(static_cast<std::size_t>(4) * 20 * 3 / 2, 128);
    for (int x = 0; x < 20; ++x) {
        // Offsets 0, 20 and 60 are luma rows 0, 1 and 3; offset 40 below is row 2, the top of the
        // second block row.
        split[x] = split[20 + x] = split[60 + x] = 235;
        split[40 + x] = 16;
    }
    const cv::Mat out = convertHalf(split, 4, 20);
    ASSERT_EQ(out.size(), cv::Size(10, 2));
    // 20 source columns give 10 output columns, 8 by kernel C and 2 by kernel D. In block row 1,
    // kernel C sees 2 * (16 + 16) - 64 = 0, while kernel D sums 16 + 16 + 235 + 235 = 502 and
    // reaches 127.
    for (int c = 0; c < 10; ++c) {
        EXPECT_EQ(out.at<cv::Vec3b>(0, c), cv::Vec3b::all(c < 8 ? 246 : 255)) << c;
        EXPECT_EQ(out.at<cv::Vec3b>(1, c), cv::Vec3b::all(c < 8 ? 0 : 127)) << c;
    }
}

TEST(YuvToBgr, MatchesTheFormulasOnRandomFrames) {
    // 44 columns leave a remainder in both modes: 40 + 4 at full resolution, and 16 + 6 of the 22
    // output columns at half.
    const int rows = 10, cols = 44;
    const auto frame = image_test::randomFrame(rows, cols, 7);
    for (bool nv12 : {false, true}) {
        const Reference ref{frame, rows, cols, nv12};
        // The second window starts on an odd row and has an odd height, so it begins and ends
        // inside a chroma row pair. The third is 6 wide and uses the 20-bit kernel alone.
        for (const cv::Rect crop : {cv::Rect(0, 0, cols, rows), cv::Rect(2, 1, 26, 7), cv::Rect(4, 3, 6, 4)}) {
            const cv::Mat out = convertFull(frame, rows, cols, crop, nv12, true);
            // The groups of 8 are counted from the left edge of the crop, not of the frame: a crop
            // 26 wide has 24 fast columns wherever it starts.
            const int fast = crop.width / 8 * 8;
            for (int r = 0; r < crop.height; ++r)
                for (int c = 0; c < crop.width; ++c) {
                    const cv::Vec4b px = out.at<cv::Vec4b>(r, c);
                    // The reference takes frame coordinates, hence the crop offset, while the
                    // choice of kernel follows the output column c.
                    ASSERT_EQ(cv::Vec3b(px[0], px[1], px[2]), ref.full(crop.y + r, crop.x + c, c < fast))
                        << "nv12 " << nv12 << " crop " << crop << " at " << r << "," << c;
                    ASSERT_EQ(px[3], 255);
                }
        }
        const cv::Mat half = convertHalf(frame, rows, cols, nv12);
        for (int r = 0; r < rows / 2; ++r)
            for (int c = 0; c < cols / 2; ++c)
                ASSERT_EQ(half.at<cv::Vec3b>(r, c), ref.half(r, c, c < cols / 16 * 8)) << r << "," << c;
    }
}

TEST(YuvToBgr, Nv21AndNv12ReadThePairInOppositeOrder) {
    // Read as NV21 the pair means V = 200, U = 60 and gives blue 0 and red 244; read as NV12 the
    // roles swap and give blue 255 and red 21.
    const auto frame = uniformFrame(2, 8, 128, 200, 60);
    const cv::Mat nv21 = convertFull(frame, 2, 8, cv::Rect(0, 0, 8, 2), false);
    const cv::Mat nv12 = convertFull(frame, 2, 8, cv::Rect(0, 0, 8, 2), true);
    EXPECT_NE(nv21.at<cv::Vec3b>(0, 0), nv12.at<cv::Vec3b>(0, 0));
    const cv::Vec3b p = nv21.at<cv::Vec3b>(0, 0), q = nv12.at<cv::Vec3b>(0, 0);
    EXPECT_GT(p[2], p[0]);  // NV21: V = 200 is red
    EXPECT_GT(q[0], q[2]);  // NV12: U = 200 is blue
}

TEST(YuvToBgr, Avx2KernelsMatchTheScalarReference) {
    const detail::Kernels* avx2 = detail::avx2Kernels();
    // avx2Kernels() returns null where the set cannot be used, so the pointer is checked before it
    // is dereferenced below.
    if (!avx2) GTEST_SKIP() << "no AVX2 on this processor";
    const auto& scalar = detail::scalarKernels();
    const int rows = 12, cols = 100;
    const auto frame = image_test::randomFrame(rows, cols, 11);
    for (bool nv12 : {false, true})
        for (bool alpha : {false, true}) {
            // Even widths from 2 to 98 reach every possible remainder after the vector blocks. The
            // crop starts at column 2, so 98 is the widest that fits in 100 columns.
            for (int width = 2; width <= cols - 2; width += 2) {
                const cv::Rect crop(2, 1, width, 9);
                cv::Mat a, b;
                detail::convertWith(scalar, nv12, frame.data(), rows, cols, crop, crop.height, crop.width, a, alpha);
                detail::convertWith(*avx2, nv12, frame.data(), rows, cols, crop, crop.height, crop.width, b, alpha);
                ASSERT_EQ(cv::countNonZero(a.reshape(1) != b.reshape(1)), 0) << "width " << width;
            }
            // Half resolution needs the whole frame, so the width is varied by making a new frame
            // each time, with the width as its seed.
            for (int width = 2; width <= cols; width += 2) {
                cv::Mat a, b;
                const cv::Rect whole(0, 0, width, rows);
                const auto small = image_test::randomFrame(rows, width, width);
                detail::convertWith(scalar, nv12, small.data(), rows, width, whole, rows / 2, width / 2, a, alpha);
                detail::convertWith(*avx2, nv12, small.data(), rows, width, whole, rows / 2, width / 2, b, alpha);
                ASSERT_EQ(cv::countNonZero(a.reshape(1) != b.reshape(1)), 0) << "half, width " << width;
            }
        }
}

// Kernel B gives OpenCV's values exactly: crops 6 wide are converted by kernel B alone.
// The 5-bit kernels differ on purpose; their difference from OpenCV is measured and bounded.
TEST(YuvToBgr, ComparedWithOpenCvOnRealPhotos) {
    for (const char* name : {"portrait.jpg", "group_photo.jpg"}) {
        const cv::Mat photo = image_test::loadPhoto(name);
        const int rows = photo.rows, cols = photo.cols;
        for (bool nv12 : {false, true}) {
            const auto frame = image_test::toSemiPlanar(photo, nv12);
            cv::Mat opencv;
            // This is only a header over the frame's bytes, in OpenCV's layout of rows * 3 / 2
            // lines. The const_cast is needed by the Mat constructor; cvtColor only reads its
            // source.
            cv::cvtColor(cv::Mat(rows * 3 / 2, cols, CV_8UC1, const_cast<std::uint8_t*>(frame.data())), opencv,
                         nv12 ? cv::COLOR_YUV2BGR_NV12 : cv::COLOR_YUV2BGR_NV21);

            cv::Mat slow(rows, cols, CV_8UC3);
            for (int x = 0; x < cols; x += 6) {
                // No strip reaches 8 columns, so kernel A never runs. The photo's width is even,
                // so each x and the width of the last strip are even too, as the conversion
                // demands.
                const cv::Rect strip(x, 0, std::min(6, cols - x), rows);
                convertFull(frame, rows, cols, strip, nv12).copyTo(slow(strip));
            }
            EXPECT_EQ(cv::countNonZero(slow.reshape(1) != opencv.reshape(1)), 0) << name << " nv12 " << nv12;

            const cv::Mat fast = convertFull(frame, rows, cols, cv::Rect(0, 0, cols, rows), nv12);
            // The last cols % 8 columns come from kernel B, which was compared above, and would
            // dilute the statistics of kernel A.
            const cv::Rect fast_columns(0, 0, cols / 8 * 8, rows);
            cv::Mat diff;
            cv::absdiff(fast(fast_columns), opencv(fast_columns), diff);
            // One channel makes this the mean over all colour values, instead of separate means
            // per channel.
            const double mean_full = cv::mean(diff.reshape(1))[0];
            double max_full = 0;
            cv::minMaxLoc(diff.reshape(1), nullptr, &max_full);

            // Kernel C takes the top row of each block: compare with OpenCV's pixels of the even
            // rows averaged over column pairs; kernel D with OpenCV's pixels area-averaged.
            cv::Mat even_rows(rows / 2, cols, CV_8UC3), top_pairs, area;
            for (int r = 0; r < rows / 2; ++r) opencv.row(2 * r).copyTo(even_rows.row(r));
            // The height is unchanged and the width halved, so area interpolation averages just
            // the two neighbours within a row.
            cv::resize(even_rows, top_pairs, cv::Size(cols / 2, rows / 2), 0, 0, cv::INTER_AREA);
            cv::resize(opencv, area, cv::Size(cols / 2, rows / 2), 0, 0, cv::INTER_AREA);
            const cv::Mat half = convertHalf(frame, rows, cols, nv12);
            const cv::Rect c_columns(0, 0, cols / 16 * 8, rows / 2);
            // What kernel C leaves over is cols % 16 / 2 columns, at most 7.
            const cv::Rect d_columns(c_columns.width, 0, cols / 2 - c_columns.width, rows / 2);
            cv::Mat c_diff, d_diff;
            cv::absdiff(half(c_columns), top_pairs(c_columns), c_diff);
            cv::absdiff(half(d_columns), area(d_columns), d_diff);
            double max_c = 0, max_d = 0;
            cv::minMaxLoc(c_diff.reshape(1), nullptr, &max_c);
            cv::minMaxLoc(d_diff.reshape(1), nullptr, &max_d);
            std::printf("%s %s vs OpenCV: kernel A max %.0f mean %.3f; kernel C (top rows) max %.0f mean %.3f; "
                        "kernel D (area) max %.0f over %d columns\n",
                        name, nv12 ? "NV12" : "NV21", max_full, mean_full, max_c, cv::mean(c_diff.reshape(1))[0],
                        max_d, d_columns.width);
            EXPECT_LE(max_full, 4);
            EXPECT_LT(mean_full, 2.0);
            EXPECT_LT(cv::mean(c_diff.reshape(1))[0], 8.0);  // its luma gain is 36/32, not 37/32
            EXPECT_LE(max_d, 2);
        }
    }
}

TEST(YuvToBgr, RefusesBadGeometryWithItsMessage) {
    const auto frame = uniformFrame(8, 20, 100, 128, 128);
    // Each case is built to fail at the named check: 12 / 4 asks for scale 3, a width of 10 is not
    // 2 * 4, and an 8 x 4 window of a larger frame is refused at half resolution.
    struct Case {
        int cols;
        cv::Rect crop;
        int result_rows, result_cols;
        const char* expression;
    } cases[] = {
        {19, {0, 0, 19, 8}, 8, 19, "source_cols % 2 == 0"},
        {20, {-2, 0, 4, 4}, 4, 4, "source_crop.x >= 0"},
        {20, {0, -1, 4, 4}, 4, 4, "source_crop.y >= 0"},
        {20, {18, 0, 4, 4}, 4, 4, "source_crop.x + source_crop.width <= source_cols"},
        {20, {0, 6, 4, 4}, 4, 4, "source_crop.y + source_crop.height <= source_rows"},
        {20, {0, 0, 12, 4}, 4, 4, "scale == 1 || scale == 2"},
        {20, {0, 0, 20, 8}, 0, 0, "scale == 1 || scale == 2"},
        {20, {0, 0, 10, 8}, 4, 4, "source_crop.width == result_cols * scale"},
        {20, {0, 0, 8, 4}, 3, 8, "source_crop.height == result_rows * scale"},
        {20, {0, 0, 8, 4}, 2, 4, "scale == 1 || !crop"},
        {20, {1, 0, 4, 4}, 4, 4, "crop.x % 2 == 0"},
        {20, {0, 0, 5, 4}, 4, 5, "crop.width % 2 == 0"},
    };
    for (const Case& c : cases) {
        cv::Mat out;
        // Code and text are compared together; these checks carry code 0 and put the failed
        // expression in the message.
        EXPECT_EQ(errorOf([&] {
                      convert_yuv_nv21_2_bgr(false, frame.data(), 8, c.cols, c.crop, c.result_rows, c.result_cols,
                                             out, false);
                  }),
                  (EngineError{0, std::string("Assertion '") + c.expression + "' failed, error code: 0x00000000."}))
            << c.expression;
        EXPECT_TRUE(out.empty()) << "nothing is written before the checks pass";
    }
    // Width -4 with -4 result columns satisfies the width comparisons above at scale 1, so
    // negative sizes are refused under a code of their own. Only that code is compared.
    cv::Mat out;
    EXPECT_EQ(errorOf([&] {
                  convert_yuv_nv21_2_bgr(false, frame.data(), 8, 20, cv::Rect(0, 0, -4, 8), 8, -4, out, false);
              }).code,
              0x3d0c5e21u)
        << "negative sizes are refused";
}

TEST(YuvToBgr, OutputBufferRule) {
    const auto frame = uniformFrame(4, 8, 128, 128, 128);
    std::vector<std::uint8_t> memory(4 * 8 * 4, 0);
    // The Mat is a header over the vector's memory. Size and type already match a four-channel
    // result, so the pixels must land in that memory, with alpha as every fourth byte.
    cv::Mat caller(4, 8, CV_8UC4, memory.data());
    convert_yuv_nv21_2_bgr(false, frame.data(), 4, 8, cv::Rect(0, 0, 8, 4), 4, 8, caller, true);
    EXPECT_EQ(caller.data, memory.data());
    EXPECT_EQ(memory[0], 130);
    EXPECT_EQ(memory[3], 255);

    cv::Mat other(4, 8, CV_8UC3, memory.data());  // wrong channel count: reallocated
    convert_yuv_nv21_2_bgr(false, frame.data(), 4, 8, cv::Rect(0, 0, 8, 4), 4, 8, other, true);
    // The new buffer belongs to the Mat; the vector's memory is no longer its target.
    EXPECT_NE(other.data, memory.data());
    EXPECT_EQ(other.type(), CV_8UC4);

    cv::Mat big(4, 16, CV_8UC3);
    // The view has the right size and type, but its rows lie 48 bytes apart and hold 24 bytes of
    // pixels. It is refused for those gaps, not silently replaced by a new buffer.
    cv::Mat view = big(cv::Rect(0, 0, 8, 4));
    EXPECT_EQ(errorOf([&] {
                  convert_yuv_nv21_2_bgr(false, frame.data(), 4, 8, cv::Rect(0, 0, 8, 4), 4, 8, view, false);
              }),
              (EngineError{0, "Assertion 'result.isContinuous()' failed, error code: 0x00000000."}));
}
