/*
 * Wraps raw pixel buffers, live image handles and matrices in ImageT containers. The builders
 * check their input, create the container, then publish a matrix into its original slot;
 * originalShape gives the layout of that matrix for raw and allocated buffers. fromRawImage first
 * wraps the whole buffer through fromIRawImage and then cuts its window with cropAndScale.
 * Borrowed containers only point at memory owned elsewhere, and makeOwned turns one into an owning
 * copy that is cached in the source under a lock.
 */
#include "image/image_builders.h"

#include <limits>

#include "image/image_geometry.h"
#include "image/image_handle.h"
#include "utils/rassert/error.h"

namespace imaget {
namespace {

using qel::utils::rassert::failAssertion;
using qel::utils::rassert::failExplained;

constexpr const char* kFormatExpression =
    "format == irawimage::FORMAT_GRAY || format == irawimage::FORMAT_RGB || format == irawimage::FORMAT_BGR || "
    "format == irawimage::FORMAT_YUV_NV21 || format == irawimage::FORMAT_YUV_NV12";
constexpr const char* kEvenYuvText = ": only even size supported for YUV_NV21 and YUV_NV12";

bool isColored(std::int32_t format) { return format != irawimage::FORMAT_GRAY; }

// Rows, columns and type of the matrix holding an original form of width x height pixels.
struct OriginalShape {
    int rows;
    int cols;
    int type;
};

// Any format that is not RGB, BGR or gray is laid out as YUV, so callers must have checked the
// format before.
OriginalShape originalShape(std::int32_t width, std::int32_t height, std::int32_t format,
                            const std::string& error_context) {
    if (format == irawimage::FORMAT_RGB || format == irawimage::FORMAT_BGR) return {height, width, CV_8UC3};
    if (format == irawimage::FORMAT_GRAY) return {height, width, CV_8UC1};
    // A YUV frame is one single-channel matrix of luma rows followed by half as many chroma rows,
    // so 640 x 480 gives 720 rows of 640 bytes. The product is taken in 64 bits, and a height
    // above 1431655765 fails below instead of wrapping.
    const std::int64_t rows = std::int64_t{height} * 3 / 2;
    QEL_ASSERT_EXPLAINED(rows <= std::numeric_limits<int>::max(), 0x2b7d6e14,
                         error_context + ": got too large image size", "");
    return {static_cast<int>(rows), width, CV_8UC1};
}

std::shared_ptr<ImageT> fromImageHandle(const void* image_data, std::int32_t width, std::int32_t height,
                                        std::int32_t format, const std::string& error_context) {
    // The pointer serves as a lookup key here, not as pixels. The result is the existing
    // container, so the caller's stable_results has no effect on this route.
    const std::shared_ptr<ImageT> live_image = findImageHandle(image_data);
    QEL_ASSERT_EXPLAINED(live_image, 0x6a1f3c2d, error_context + ": got an image handle that is not a live image buffer",
                         "");
    QEL_ASSERT_BARE(width == live_image->cols, 0x05193e50);
    QEL_ASSERT_BARE(height == live_image->rows, 0xa2d64183);
    QEL_ASSERT_BARE(format == live_image->original_format, 0xbd0d080b);
    return live_image;
}

}  // namespace

std::shared_ptr<ImageT> fromIRawImage(const void* image_data, std::int32_t width, std::int32_t height,
                                      std::int32_t format, bool stable_results, const std::string& error_context) {
    const std::int32_t base_format = format & ~irawimage::FORMAT_IMAGE_HANDLE_FLAG;
    if (!irawimage::isKnownFormat(base_format))
        failExplained(kFormatExpression, error_context + ": got wrong format from given IRawImage", "", 0x8ff747aa);
    QEL_ASSERT_EXPLAINED(width > 0 && height > 0, 0xaaa08ac2, error_context + ": got wrong image size", "");
    QEL_ASSERT_EXPLAINED(image_data, 0xdacf2a5b, error_context + ": got NULL data pointer from given IRawImage", "");
    // The handle branch must leave before a matrix is built over image_data. Past it the flag is
    // known to be clear, so format and base_format are equal.
    if (format & irawimage::FORMAT_IMAGE_HANDLE_FLAG)
        return fromImageHandle(image_data, width, height, base_format, error_context);

    auto image = ImageT::create(height, width, isColored(format), true, format, stable_results);
    if (irawimage::isYuvFormat(format)) {
        QEL_ASSERT_EXPLAINED(height % 2 == 0, 0xb9b5feb2, error_context + kEvenYuvText, "");
        QEL_ASSERT_EXPLAINED(width % 2 == 0, 0xce4a4379, error_context + kEvenYuvText, "");
    }
    const OriginalShape shape = originalShape(width, height, format, error_context);
    // This cv::Mat neither copies nor frees the buffer, so the caller must keep it alive while the
    // container may be read. No step is given, so rows are taken as unpadded.
    image->originalSlot().publish(cv::Mat(shape.rows, shape.cols, shape.type, const_cast<void*>(image_data)));
    return image;
}

std::shared_ptr<ImageT> fromRawImage(const void* data, std::int32_t image_width, std::int32_t image_height,
                                     std::int32_t format, bool with_crop, std::int32_t offset_x,
                                     std::int32_t offset_y, std::int32_t data_width, std::int32_t data_height,
                                     bool stable_results, const std::string& error_context) {
    // Without a crop the passed offsets and data sizes are replaced, so the checks below compare
    // the image with itself; its size is checked in fromIRawImage.
    if (!with_crop) {
        offset_x = offset_y = 0;
        data_width = image_width;
        data_height = image_height;
    } else {
        QEL_ASSERT_EXPLAINED_NOEXPR(image_width > 0 && image_height > 0, kEmptyCropCode,
                                    error_context + ": the crop is " + std::to_string(image_width) + " x " +
                                        std::to_string(image_height) + " pixels; a crop takes at least 1 x 1",
                                    "");
    }
    QEL_ASSERT(offset_x >= 0, 0x65518717);
    QEL_ASSERT(offset_y >= 0, 0x828c43b6);
    // Summed in 64 bits, so a huge offset cannot wrap and pass. A window 100 pixels wide at
    // offset_x 10 needs a data_width of at least 110.
    if (data_width < std::int64_t{image_width} + offset_x)
        failAssertion("data_width >= image_width + offset_x", 0x9d4f50b3);
    if (data_height < std::int64_t{image_height} + offset_y)
        failAssertion("data_height >= image_height + offset_y", 0x40b38cb2);

    auto full = fromIRawImage(data, data_width, data_height, format, stable_results, error_context);
    // A window equal to the buffer returns here uncopied; cropAndScale would hand the same case to
    // makeOwned, which clones a borrowed buffer.
    if (offset_x == 0 && offset_y == 0 && image_width == data_width && image_height == data_height) return full;
    if (irawimage::isYuvFormat(format)) {
        QEL_ASSERT_EXPLAINED(offset_x % 2 == 0, 0x197970bb,
                             error_context + ": YUV_NV21 and YUV_NV12 require even offset_x", "");
        QEL_ASSERT_EXPLAINED(offset_y % 2 == 0, 0xe0784ad2,
                             error_context + ": YUV_NV21 and YUV_NV12 require even offset_y", "");
        QEL_ASSERT_EXPLAINED(image_width % 2 == 0, 0xa89399cb,
                             error_context + ": YUV_NV21 and YUV_NV12 require even image_width", "");
        QEL_ASSERT_EXPLAINED(image_height % 2 == 0, 0xa196db46,
                             error_context + ": YUV_NV21 and YUV_NV12 require even image_height", "");
    }
    return cropAndScale(full, cv::Rect(offset_x, offset_y, image_width, image_height), 1.0f);
}

std::shared_ptr<ImageT> allocate(std::int32_t width, std::int32_t height, std::int32_t format,
                                 const std::string& error_context) {
    if (!irawimage::isKnownFormat(format))
        failExplained(kFormatExpression, error_context + ": got wrong image format", "", 0x7714b0a5);
    QEL_ASSERT_EXPLAINED(width > 0 && height > 0, 0xcf4e4e85, error_context + ": got wrong image size", "");
    auto image = ImageT::create(height, width, isColored(format), false, format, true);
    if (irawimage::isYuvFormat(format)) {
        QEL_ASSERT_EXPLAINED(height % 2 == 0, 0x91b5b78f, error_context + kEvenYuvText, "");
        QEL_ASSERT_EXPLAINED(width % 2 == 0, 0xf3567575, error_context + kEvenYuvText, "");
    }
    const OriginalShape shape = originalShape(width, height, format, error_context);
    image->originalSlot().publish(cv::Mat(shape.rows, shape.cols, shape.type));
    return image;
}

std::shared_ptr<ImageT> fromMat(const cv::Mat& bgr_or_gray_image, bool borrowed, bool stable_results) {
    QEL_ASSERT(!bgr_or_gray_image.empty(), 0xd692cf78);
    QEL_ASSERT(bgr_or_gray_image.type() == CV_8UC3 || bgr_or_gray_image.type() == CV_8UC1, 0x50c24c31);
    // Rows must follow each other without gaps, so a view of several rows but only some columns of
    // a wider matrix is refused.
    QEL_ASSERT(bgr_or_gray_image.isContinuous(), 0x87d0d983);
    const bool colored = bgr_or_gray_image.channels() == 3;
    auto image = ImageT::create(bgr_or_gray_image.rows, bgr_or_gray_image.cols, colored, borrowed,
                                colored ? irawimage::FORMAT_BGR : irawimage::FORMAT_GRAY, stable_results);
    image->originalSlot().publish(bgr_or_gray_image);
    return image;
}

std::shared_ptr<ImageT> makeOwned(const std::shared_ptr<ImageT>& src) {
    QEL_ASSERT(src, 0xca9d6224);
    if (!src->borrowed) return src;
    // Fast path without the lock: the acquire load pairs with the release store below, so a thread
    // that sees true also sees the finished owned_copy.
    if (src->has_owned_copy.load(std::memory_order_acquire)) return src->owned_copy;
    std::lock_guard<std::mutex> guard(src->owned_copy_lock);
    // Another thread may have made the copy while this one waited for the lock; checking again
    // keeps it to one copy per source.
    if (src->has_owned_copy.load(std::memory_order_acquire)) return src->owned_copy;

    auto copy = ImageT::create(src->rows, src->cols, src->colored, false, src->original_format, src->stable_results);
    const ImageT::Representation& src_original_data = src->originalSlot();
    QEL_ASSERT(src_original_data.set, 0x825b4129);
    ImageT::Representation* copy_original = &copy->originalSlot();
    for (auto slot : {&ImageT::gray_data, &ImageT::bgr_data, &ImageT::rgb_data, &ImageT::yuvnv21or12_data}) {
        const ImageT::Representation& from = (*src).*slot;
        ImageT::Representation& to = (*copy).*slot;
        // Only the original form is cloned; other forms that are ready are handed over without a
        // clone, and those not ready are left unpublished in the copy.
        if (&to == copy_original)
            to.publish(src_original_data.m.clone());
        else if (from.ready())
            to.publish(from.m);
    }
    // The pointer must be written before the flag, as readers on the fast path take owned_copy
    // without the lock.
    src->owned_copy = copy;
    src->has_owned_copy.store(true, std::memory_order_release);
    return copy;
}

}  // namespace imaget
