/*
 * Converts raw camera-style frames into buffers that the caller owns and must have sized for the
 * result. The two YUV conversions first build an image container, which validates the format, and
 * then convert its original form. The RGB and BGR results are made in a temporary matrix, turned,
 * and copied out tightly packed, while the ARGB one is written straight into the caller's buffer.
 * The NV21 repacking works on plain bytes and checks its sizes before the first write.
 */
#include "image/raw_image_conversions.h"

#include <cstdio>
#include <cstring>
#include <string>

#include <opencv2/imgproc.hpp>

#include "image/image_builders.h"
#include "image/yuv_nv21_2_bgr.h"
#include "utils/rassert/error.h"

namespace murn::vultex {
namespace {

std::shared_ptr<imaget::ImageT> yuvImage(const RawImageArgs& a, const std::string& context) {
    auto image = imaget::fromRawImage(a.data, a.width, a.height, a.format, a.with_crop, a.offset_x, a.offset_y,
                                      a.data_width, a.data_height, false, context);
    // Tested on the built image and not on a.format, which may carry the image handle flag.
    QEL_ASSERT_EXPLAINED(image->is_original_yuv_nv(), 0xeb714bb8,
                         context + " input image is neither YUV_NV21 nor YUV_NV12 format", "");
    return image;
}

void rotate(cv::Mat& picture, std::int32_t rotation) {
    if (rotation == 1 || rotation == 2) {
        // A transpose followed by a mirror is a quarter turn: rows 1 2 3 and 4 5 6 become 4 1, 5 2
        // and 6 3 for rotation 1. Width and height swap. Rotation values other than 1, 2 and 3
        // leave the picture as it is.
        cv::transpose(picture, picture);
        cv::flip(picture, picture, rotation == 1 ? 1 : 0);
    } else if (rotation == 3) {
        cv::flip(picture, picture, -1);
    }
}

void copyRotated(cv::Mat picture, std::int32_t rotation, void* result_buffer) {
    rotate(picture, rotation);
    // The single memcpy needs rows without padding between them, so a matrix with gaps is cloned
    // into a packed one first.
    const cv::Mat packed = picture.isContinuous() ? picture : picture.clone();
    std::memcpy(result_buffer, packed.data, packed.total() * packed.elemSize());
}

void repackYUV420ToNV21(const std::uint8_t* data, std::int32_t width, std::int32_t height, std::int32_t stride,
                        std::uint8_t* result, std::uint64_t resultSize) {
    // 64-bit: 2 * width * height overflows 32 bits for large frames.
    const std::int64_t expected = 2 * std::int64_t{width} * height - 2;
    // A zero width or height gives -2 and is refused here, before the cast to unsigned could turn
    // it into a huge size.
    if (expected < 0 || static_cast<std::uint64_t>(expected) != resultSize)
        qel::utils::rassert::failExplained("resultSize == 2 * width * height - 2",
                                           "convertYUV420_888ToNV21: got wrong resultSize", "", 0xe4f58940);
    // Two negative sizes have a positive product and can match resultSize; they end here with
    // nothing written.
    if (height < 1) return;
    QEL_ASSERT_EXPLAINED(data && result, 0x3a9f5d17, "convertYUV420_888ToNV21: got NULL data or result", "");
    // Both keep every write inside result.
    QEL_ASSERT_EXPLAINED(stride >= width, 0x1c7d9b52, "convertYUV420_888ToNV21: got stride below width", "");
    QEL_ASSERT_EXPLAINED(width % 2 == 0, 0x6e2a4f0d, "convertYUV420_888ToNV21: got odd width", "");
    // The chroma stops at resultSize - gap: a larger gap leaves no room for any chroma byte.
    const std::uint64_t gap = static_cast<std::uint64_t>(stride - width);
    QEL_ASSERT_EXPLAINED(gap < resultSize && resultSize - gap > std::uint64_t{static_cast<std::uint32_t>(width)} * height,
                         0x5d0c7e63, "convertYUV420_888ToNV21: got a stride too large for resultSize", "");

    const std::size_t w = static_cast<std::size_t>(width), row_step = static_cast<std::size_t>(stride);
    for (std::size_t r = 0; r < static_cast<std::size_t>(height); ++r) std::memcpy(result + r * w, data + r * row_step, w);

    // Chroma is read from right after the last luma pixel, not after a full stride. With width 4,
    // height 2 and stride 6 it starts at byte 1 * 6 + 4 = 10.
    const std::uint8_t* chroma = data + (static_cast<std::size_t>(height) - 1) * row_step + w;
    const std::uint64_t limit = resultSize - gap;
    std::uint64_t e = w * static_cast<std::size_t>(height);
    for (std::size_t r = 0; r < static_cast<std::size_t>(height); ++r, e += w) {
        const std::uint8_t* row = chroma + r * row_step;
        for (std::size_t j = 0; j < w; j += 2) {
            // For width 4, height 2 and stride 6, resultSize is 14 and limit 12, so bytes 8 to 11
            // are filled and the copy stops. As e + j is even, a pair can pass the limit only when
            // that is odd; the gap is then at least 1, and the second byte still falls inside
            // result.
            if (e + j >= limit) return;
            result[e + j] = row[j];
            result[e + j + 1] = row[j + 1];
        }
    }
}

}  // namespace

void convertYUV2ARGB(const RawImageArgs& args, bool downscale, void* result_buffer) {
    const std::string context = "VultexService::convertYUV2ARGB";
    QEL_ASSERT_EXPLAINED(result_buffer, 0xc5cbfd82, context + " got NULL result_buffer", "");
    const auto image = yuvImage(args, context);
    const int rows = downscale ? image->rows / 2 : image->rows;
    const int cols = downscale ? image->cols / 2 : image->cols;
    // A header over the caller's memory, rows * cols * 4 bytes. No copy follows, so the conversion
    // has to fill this very matrix, which is why it already has the result's size and type.
    cv::Mat result(rows, cols, CV_8UC4, result_buffer);
    yuv_nv21_2_bgr::convert_yuv_nv21_2_bgr(image->original_format == irawimage::FORMAT_YUV_NV12,
                                           image->getOriginal().data, image->rows, image->cols,
                                           cv::Rect(0, 0, image->cols, image->rows), rows, cols, result, true);
}

void convertYUV2RGB(const RawImageArgs& args, std::int32_t rotation, void* result_buffer) {
    const std::string context = "VultexService::convertYUV2RGB";
    QEL_ASSERT_EXPLAINED(result_buffer, 0xc5cbfd82, context + " got NULL result_buffer", "");
    const auto image = yuvImage(args, context);
    cv::Mat bgr;
    cv::cvtColor(image->getOriginal(), bgr,
                 image->original_format == irawimage::FORMAT_YUV_NV12 ? cv::COLOR_YUV2BGR_NV12
                                                                      : cv::COLOR_YUV2BGR_NV21);
    copyRotated(bgr, rotation, result_buffer);
}

void convertBGRA88882RGB(const void* data, std::int32_t width, std::int32_t height, std::int32_t rotation,
                         void* result_buffer) {
    const std::string context = "VultexService::convertBGRA88882RGB";
    QEL_ASSERT_EXPLAINED(result_buffer, 0xc5cbfd83, context + " got NULL result_buffer", "");
    // Checked before the sizes reach the cv::Mat header built over the caller's pixels.
    QEL_ASSERT_EXPLAINED(width >= 0 && height >= 0, 0x2f8b6c19, context + " got negative size", "");
    cv::Mat rgb;
    cv::cvtColor(cv::Mat(height, width, CV_8UC4, const_cast<void*>(data)), rgb, cv::COLOR_BGRA2RGB);
    copyRotated(rgb, rotation, result_buffer);
}

void convertYUV420_888ToNV21(const std::uint8_t* data, std::int32_t width, std::int32_t height, std::int32_t stride,
                             std::uint8_t* result, std::uint64_t resultSize) noexcept {
    // An exception leaving a noexcept function would end the process, so the checks' errors are
    // caught and printed here.
    try {
        repackYUV420ToNV21(data, width, height, stride, result, resultSize);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
}

}  // namespace murn::vultex
