// The letterbox of a detector's input and the planar blob the network reads. The resize writes
// straight into the canvas window (only the margins are cleared), and the blob is made in one
// pass over the canvas that deinterleaves, converts and scales each value into its plane.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include "modules/functions/image_functions.h"
#include "utils/rassert/error.h"

namespace qel::modules::BaseDetection {

namespace {

// 1/255 rounded to single precision: 8-bit values become v * kUnitScale.
constexpr float kUnitScale = 0.003921568859368563f;

// One row of an 8-bit image with `channels` interleaved channels into float planes:
// planes[c][x] = row[x * channels + from[c]] * kUnitScale for each plane c.
void scaleRowToPlanes(const std::uint8_t* row, int cols, int channels, const std::vector<int>& from,
                      const std::vector<float*>& planes) {
    const std::size_t count = planes.size();
    // The vector loops and the scalar loop at the end share x: with 35 columns, two blocks of 16
    // cover 0 to 31 and the scalar loop does 32 to 34. Images with 2 or 4 channels skip the vector
    // loops and start there at 0.
    int x = 0;
#if CV_SIMD128
    const cv::v_float32x4 unit = cv::v_setall_f32(kUnitScale);
    // Widens the bytes to 32 bits for the float conversion, which takes signed lanes; values stay
    // at or below 255, so reading them as signed changes nothing.
    const auto store16 = [&unit](float* out, const cv::v_uint8x16& v) {
        cv::v_uint16x8 low, high;
        cv::v_expand(v, low, high);
        cv::v_uint32x4 q0, q1, q2, q3;
        cv::v_expand(low, q0, q1);
        cv::v_expand(high, q2, q3);
        cv::v_store(out, cv::v_cvt_f32(cv::v_reinterpret_as_s32(q0)) * unit);
        cv::v_store(out + 4, cv::v_cvt_f32(cv::v_reinterpret_as_s32(q1)) * unit);
        cv::v_store(out + 8, cv::v_cvt_f32(cv::v_reinterpret_as_s32(q2)) * unit);
        cv::v_store(out + 12, cv::v_cvt_f32(cv::v_reinterpret_as_s32(q3)) * unit);
    };
    if (channels == 3) {
        for (; x + 16 <= cols; x += 16) {
            cv::v_uint8x16 v[3];
            cv::v_load_deinterleave(row + 3 * x, v[0], v[1], v[2]);
            for (std::size_t c = 0; c < count; ++c) store16(planes[c] + x, v[from[c]]);
        }
    } else if (channels == 1) {
        for (; x + 16 <= cols; x += 16) {
            const cv::v_uint8x16 v = cv::v_load(row + x);
            store16(planes[0] + x, v);
            // A one-channel image has 0 throughout `from`, so the planes are equal and the
            // converted values are copied instead of computed again.
            for (std::size_t c = 1; c < count; ++c) std::memcpy(planes[c] + x, planes[0] + x, 16 * sizeof(float));
        }
    }
#endif
    for (; x < cols; ++x) {
        const std::uint8_t* pixel = row + static_cast<std::ptrdiff_t>(x) * channels;
        for (std::size_t c = 0; c < count; ++c) planes[c][x] = static_cast<float>(pixel[from[c]]) * kUnitScale;
    }
}

}  // namespace

// Fits the image with its aspect kept and returns the left and top padding in source pixels, then
// the source pixels per canvas pixel. A canvas position maps back as position * scale - padding,
// up to truncation. For 1920 x 1080 into 640 x 640 the ratios are 3 and 1.6875, so the scale is 3,
// the fitted size 640 x 360 and the result (0, 420, 3): canvas row 140 gives 140 * 3 - 420 = 0.
std::tuple<int, int, double> letterbox(cv::Mat& image, int width, int height) {
    QEL_ASSERT(width > 0 && height > 0, 0x61b2e7a0);
    QEL_ASSERT(!image.empty() && image.dims == 2, 0x61b2e7a1);
    const auto cols = static_cast<float>(image.cols), rows = static_cast<float>(image.rows);
    const float rw = cols / static_cast<float>(width), rh = rows / static_cast<float>(height);
    const float scale = rw >= rh ? rw : rh;
    const auto pad_x = static_cast<int>(std::fma(scale, static_cast<float>(width), -cols));
    const auto pad_y = static_cast<int>(std::fma(scale, static_cast<float>(height), -rows));
    const auto fitted_width = static_cast<int>(cols / scale), fitted_height = static_cast<int>(rows / scale);
    // Truncation can bring the short side of a thin image to 0: 1 x 1000 into 640 x 640 has scale
    // 1.5625 and a fitted width of 0.64.
    QEL_ASSERT_EXPLAINED(fitted_width > 0 && fitted_height > 0 && fitted_width <= width && fitted_height <= height,
                         0x61b2e7a2, "the image does not fit the letterbox with a side of at least one pixel", "");
    // An odd spare pixel goes to the right or bottom margin.
    const int left = (width - fitted_width) / 2, top = (height - fitted_height) / 2;

    cv::Mat canvas(height, width, image.type());
    canvas.rowRange(0, top).setTo(cv::Scalar::all(0));
    canvas.rowRange(top + fitted_height, height).setTo(cv::Scalar::all(0));
    cv::Mat band = canvas.rowRange(top, top + fitted_height);
    band.colRange(0, left).setTo(cv::Scalar::all(0));
    band.colRange(left + fitted_width, width).setTo(cv::Scalar::all(0));
    cv::Mat window = band.colRange(left, left + fitted_width);
    // The window already has the requested size and the image's type, so resize keeps its memory.
    // A reallocation would leave the canvas without the picture; the pointer check below catches
    // that.
    cv::resize(image, window, window.size(), 0, 0, cv::INTER_LINEAR);
    QEL_ASSERT(window.data == band.data + static_cast<std::size_t>(left) * canvas.elemSize(), 0x61b2e7a3);

    // Replaced only after resize has read the old pixels; other Mats sharing those pixels keep
    // them.
    image = canvas;
    return {pad_x / 2, pad_y / 2, static_cast<double>(scale)};
}

cv::Mat blobFromImage(const cv::Mat& image, int channels, bool swap, int type) {
    QEL_ASSERT(!image.empty() && image.dims == 2, 0x61b2e7a4);
    const int own = image.channels();
    // A grey image counts as three channels because its single channel can fill each plane.
    int prepared = own == 1 ? 3 : own;
    if (swap) {
        QEL_ASSERT_EXPLAINED(prepared == 3 || prepared == 4, 0x61b2e7a5,
                             "exchanging the first and third channels needs a 3 or 4 channel image", "");
        prepared = 3;
    }
    QEL_ASSERT_EXPLAINED(channels >= 1 && channels <= prepared, 0x61b2e7a6,
                         "the network takes more channels than the image has", "");
    // Only 8-bit input to a float blob is scaled; otherwise the depths must match and values are
    // copied unchanged.
    const bool scaled = image.depth() == CV_8U && type == CV_32F;
    QEL_ASSERT_EXPLAINED(type == (scaled ? CV_32F : image.depth()), 0x61b2e7a7,
                         "the blob's element type is not the image's depth", "");

    const int sizes[] = {1, channels, image.rows, image.cols};
    cv::Mat blob(4, sizes, type);
    const std::size_t plane_bytes = static_cast<std::size_t>(image.rows) * image.cols * blob.elemSize1();
    std::vector<int> from(channels);
    // With `swap`, planes 0, 1 and 2 read channels 2, 1 and 0; the limit of 3 above keeps 2 - c
    // from going negative.
    for (int c = 0; c < channels; ++c) from[c] = own == 1 ? 0 : swap && c != 1 ? 2 - c : c;

    if (!scaled) {
        // Same depth: channel c of the image lands in plane c.
        std::vector<cv::Mat> planes;
        std::vector<int> pairs;
        for (int c = 0; c < channels; ++c) {
            // These headers borrow the blob's memory, so mixChannels fills the blob itself.
            planes.emplace_back(image.rows, image.cols, type, blob.data + plane_bytes * c);
            pairs.insert(pairs.end(), {from[c], c});
        }
        cv::mixChannels(&image, 1, planes.data(), planes.size(), pairs.data(), channels);
        return blob;
    }
    std::vector<float*> planes(channels);
    for (int y = 0; y < image.rows; ++y) {
        for (int c = 0; c < channels; ++c) {
            planes[c] = reinterpret_cast<float*>(blob.data + plane_bytes * c) + static_cast<std::ptrdiff_t>(y) * image.cols;
        }
        // The source row is looked up by its stride, so a crop with gaps between rows works, while
        // the blob's rows are packed.
        scaleRowToPlanes(image.ptr<std::uint8_t>(y), image.cols, own, from, planes);
    }
    return blob;
}

}  // namespace qel::modules::BaseDetection
