/*
 * Turns encoded bytes into an ImageT: decode, turn upright by the EXIF orientation, check the
 * pixel format, drop an opaque alpha channel, then hand the matrix to fromMat. A refused decode
 * travels as an empty matrix, so it is reported with the caller's error context like the other
 * failures.
 */
#include "image/encoded_image.h"

#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "image/exif_orientation.h"
#include "image/image_builders.h"
#include "utils/rassert/error.h"

namespace imaget {
namespace {

using qel::utils::rassert::failExplained;

// The decoded pixels, or an empty matrix when the decoder refuses the bytes (some decoders throw
// on header sizes beyond their limits).
cv::Mat decodeOrEmpty(const void* data, std::int32_t data_size) {
    // Wraps the caller's bytes without copying; the cast is needed because the constructor takes a
    // non-const pointer.
    const cv::Mat bytes(1, data_size, CV_8UC1, const_cast<void*>(data));
    try {
        // IMREAD_UNCHANGED keeps bit depth and alpha for the checks that follow, and leaves the
        // EXIF orientation unapplied, so it is applied separately.
        return cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
    } catch (const cv::Exception&) {
        return cv::Mat();
    }
}

// Turns the decoded pixels as the EXIF orientation says, in place.
void applyOrientation(cv::Mat& image, std::uint16_t orientation) {
    // 0 (none) and 1 (upright) need no change, and values above 8 are ignored.
    if (orientation < 2 || orientation > 8) return;
    // Flip codes of orientations 2, 3, 4 and, after the transpose, of 6, 7, 8.
    static const int kFlipCodes[] = {1, -1, 0};
    if (orientation >= 5) cv::transpose(image, image);
    // Orientation 6 gives (6 - 2) % 4 = 0, flip code 1: transpose plus horizontal flip, a
    // clockwise quarter turn. Orientation 5 is the transpose alone; its index would be 3, past the
    // table.
    if (orientation != 5) cv::flip(image, image, kFlipCodes[(orientation - 2) % 4]);
}

// B, G, R of a 4-channel image whose alpha is 255 everywhere.
cv::Mat dropOpaqueAlpha(const cv::Mat& bgra, const std::string& error_context) {
    cv::Mat bgr(bgra.size(), CV_8UC3);
    for (int r = 0; r < bgra.rows; ++r) {
        const cv::Vec4b* in = bgra.ptr<cv::Vec4b>(r);
        cv::Vec3b* out = bgr.ptr<cv::Vec3b>(r);
        for (int c = 0; c < bgra.cols; ++c) {
            const std::uint8_t alpha = in[c][3];
            // A single pixel with another alpha rejects the whole image.
            QEL_ASSERT_EXPLAINED(alpha == 255, 0xf61fbb42, error_context + ": image has non-trivial alpha channel",
                                 "");
            out[c] = cv::Vec3b(in[c][0], in[c][1], in[c][2]);
        }
    }
    return bgr;
}

}  // namespace

std::shared_ptr<ImageT> fromEncodedImage(const void* data, std::int32_t data_size, bool stable_results,
                                         const std::string& error_context) {
    if (!data) failExplained("data != __null", error_context + ": got NULL data pointer", "", 0xe4f58948);
    QEL_ASSERT_EXPLAINED(data_size > 0, 0xf5734ba8, error_context + ": got wrong data size", "");

    cv::Mat cv_image = decodeOrEmpty(data, data_size);
    if (!cv_image.empty())
        applyOrientation(cv_image, readExifOrientation(static_cast<const std::uint8_t*>(data),
                                                       static_cast<std::size_t>(data_size)));
    QEL_ASSERT_EXPLAINED(!cv_image.empty(), 0x9fc40b20, error_context + ": image decode failed", "");
    // Must come before dropOpaqueAlpha, which reads each pixel as four bytes; a 16-bit image with
    // four channels stops here.
    if (cv_image.type() != CV_8UC1 && cv_image.type() != CV_8UC3 && cv_image.type() != CV_8UC4)
        failExplained(nullptr,
                      error_context + ": image can be only 8-bit with 1, 3, or 4 channels; this one has " +
                          std::to_string(8 * cv_image.elemSize1()) + "-bit values in " +
                          std::to_string(cv_image.channels()) + " channels",
                      "", 0x366282b6);
    if (cv_image.channels() == 4) cv_image = dropOpaqueAlpha(cv_image, error_context);
    return fromMat(cv_image, false, stable_results);
}

}  // namespace imaget
