/*
 * Reports one preset rectangle as the face, so the pixels are not searched.
 * buildStaticFaceDetector reads and validates the configuration before it constructs the object;
 * the constructor itself checks nothing. From then on the size and the rectangle are constant, and
 * detect only compares the image's size with the configured one before it fills the record.
 */
#include "capturer/static_face_detector.h"

#include <algorithm>
#include <cstdint>

#include "capturer/capturer_config_readers.h"
#include "config/config_with_overrides.h"
#include "image/image_t.h"
#include "utils/rassert/error.h"

namespace qel {
namespace {

[[noreturn]] void refuseSetter() { QEL_ERROR(0x063749b4, "static capturer has no parameters to set in runtime"); }

// True when the rectangle and the image share a positive area; sums in 64 bits.
bool overlapsImage(const cv::Size& image, const cv::Rect& rect) {
    // In an image 640 wide, a rectangle at x 600 with width 100 is clipped to 600..640 and passes;
    // at x 640 nothing is left and it fails. In 32 bits, x 2147483600 plus width 100 would
    // overflow.
    const std::int64_t left = std::max<std::int64_t>(rect.x, 0);
    const std::int64_t top = std::max<std::int64_t>(rect.y, 0);
    const std::int64_t right = std::min<std::int64_t>(std::int64_t{rect.x} + rect.width, image.width);
    const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{rect.y} + rect.height, image.height);
    return right - left > 0 && bottom - top > 0;
}

}  // namespace

StaticFaceDetector::StaticFaceDetector(const cv::Size& image_size, const cv::Rect& face_rect)
    : _image_size(image_size), _face_rect(face_rect) {}

bool StaticFaceDetector::detect(const std::shared_ptr<imaget::ImageT>& image, std::vector<DetectedRect>& records,
                                bool) {
    // The rectangle is given in pixels of the configured size, so on an image of another size it
    // would mark a different place.
    QEL_ASSERT(image->cols == _image_size.width, 0xf7514dfd);
    QEL_ASSERT(image->rows == _image_size.height, 0xaf6638fc);
    records.resize(1);
    records[0].id = -1;
    records[0].rect = _face_rect;
    records[0].eyes_flag = false;
    return true;
}

void StaticFaceDetector::setMinNeighbors(int) { refuseSetter(); }
void StaticFaceDetector::setMinSize(double) { refuseSetter(); }
void StaticFaceDetector::setMaxSize(int) { refuseSetter(); }
void StaticFaceDetector::setScaleFactor(double) { refuseSetter(); }
void StaticFaceDetector::setThreshold(double) { refuseSetter(); }

cv::Ptr<QelFaceDetector> buildStaticFaceDetector(const murn::vultex::ConfigWithOverrides& config) {
    using murn::vultex::util::requireValue;
    const std::int32_t image_width = config.getInt("image_width");
    const std::int32_t image_height = config.getInt("image_height");
    const std::int32_t rect_x = config.getInt("rect_x");
    const std::int32_t rect_y = config.getInt("rect_y");
    const std::int32_t rect_width = config.getInt("rect_width");
    const std::int32_t rect_height = config.getInt("rect_height");
    // Only the sizes must be positive. rect_x and rect_y may be negative as long as part of the
    // rectangle reaches into the image: x -50 with width 80 leaves 30 columns.
    requireValue(image_width > 0, "image_width > 0", "image_width", "greater than 0", 0x672a4541);
    requireValue(image_height > 0, "image_height > 0", "image_height", "greater than 0", 0x8a6e4e65);
    requireValue(rect_width > 0, "rect_width > 0", "rect_width", "greater than 0", 0x22ed44c4);
    requireValue(rect_height > 0, "rect_height > 0", "rect_height", "greater than 0", 0x83f742df);
    const cv::Size image_size(image_width, image_height);
    const cv::Rect face_rect(rect_x, rect_y, rect_width, rect_height);
    if (!overlapsImage(image_size, face_rect))
        qel::utils::rassert::failExplained("(image_rect & face_rect).area() > 0",
                                           "error creating Capturer: face rect out of image", "", 0xa577d40a);
    return cv::makePtr<StaticFaceDetector>(image_size, face_rect);
}

}  // namespace qel
