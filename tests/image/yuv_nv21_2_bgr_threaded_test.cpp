// The conversion in bands of rows on OpenCV's thread pool gives the bytes of a single pass.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "image/yuv_kernels.h"
#include "image_test_data.h"

namespace detail = murn::vultex::yuv_nv21_2_bgr::detail;

namespace {

const detail::Kernels& fastestKernels() {
    return detail::avx2Kernels() ? *detail::avx2Kernels() : detail::scalarKernels();
}

// Converts `crop` at full resolution, or the whole frame at half resolution with `half`; NV12
// with four channels, NV21 with three. `band_rows` 0 lets the conversion choose.
cv::Mat convertInBands(const std::vector<std::uint8_t>& frame, int rows, int cols, const cv::Rect& crop, bool half,
                       bool nv12, int band_rows) {
    const int scale = half ? 2 : 1;
    cv::Mat out;
    detail::convertWith(fastestKernels(), nv12, frame.data(), rows, cols, crop, crop.height / scale,
                        crop.width / scale, out, nv12, band_rows);
    return out;
}

// Every banding of every window of `frame` gives the single-band bytes.
void expectBandsMatchOnePass(const std::vector<std::uint8_t>& frame, int rows, int cols, const char* what) {
    const cv::Rect windows[] = {{0, 0, cols, rows}, {2, 1, cols - 6, rows - 4}, {4, 3, (cols / 2) & ~1, rows / 2 + 1}};
    for (bool nv12 : {false, true})
        for (bool half : {false, true})
            for (const cv::Rect& window : windows) {
                if (half && window.area() != rows * cols) continue;
                const cv::Mat one = convertInBands(frame, rows, cols, window, half, nv12, rows);
                for (int band_rows : {1, 2, 5, 6, 64}) {
                    const cv::Mat banded = convertInBands(frame, rows, cols, window, half, nv12, band_rows);
                    ASSERT_EQ(cv::countNonZero(banded.reshape(1) != one.reshape(1)), 0)
                        << what << " nv12 " << nv12 << " half " << half << " window " << window << " bands of "
                        << band_rows;
                }
            }
}

}  // namespace

TEST(YuvToBgrThreaded, BandsGiveTheBytesOfOnePass) {
    for (const char* name : {"portrait.jpg", "group_photo.jpg"}) {
        const cv::Mat photo = image_test::loadPhoto(name);
        expectBandsMatchOnePass(image_test::toSemiPlanar(photo, false), photo.rows, photo.cols, name);
    }
    struct Size {
        int rows, cols;
    } sizes[] = {{10, 44}, {38, 130}, {122, 250}};
    for (const Size& s : sizes)
        expectBandsMatchOnePass(image_test::randomFrame(s.rows, s.cols, s.rows), s.rows, s.cols, "random");
}

TEST(YuvToBgrThreaded, LargeFramesOnThePoolMatchOnePass) {
    const int rows = 1080, cols = 1920;
    const int threads = cv::getNumThreads();
    cv::setNumThreads(4);  // bands run on several threads whatever the machine
    const auto frame = image_test::randomFrame(rows, cols, 5);
    struct Case {
        cv::Rect crop;
        bool half;
    } cases[] = {{{0, 0, cols, rows}, false}, {{6, 7, 1800, 1001}, false}, {{0, 0, cols, rows}, true}};
    for (bool nv12 : {false, true})
        for (const Case& c : cases) {
            const cv::Mat pooled = convertInBands(frame, rows, cols, c.crop, c.half, nv12, 0);
            const cv::Mat one = convertInBands(frame, rows, cols, c.crop, c.half, nv12, rows);
            EXPECT_EQ(cv::countNonZero(pooled.reshape(1) != one.reshape(1)), 0)
                << "nv12 " << nv12 << " half " << c.half << " " << c.crop;
        }
    cv::setNumThreads(threads);
}
