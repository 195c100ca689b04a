#include "api/internal_image_buffer.h"

#include <limits>

#include "image/image_builders.h"
#include "utils/rassert/error.h"

namespace murn::vultex {

InternalImageBuffer::InternalImageBuffer(std::shared_ptr<imaget::ImageT> image) : image_(std::move(image)) {}

InternalImageBuffer::~InternalImageBuffer() = default;

void* InternalImageBuffer::data() const { return image_.image()->getOriginal().data; }

std::int32_t InternalImageBuffer::bufferSize() const {
    const cv::Mat original = image_.image()->getOriginal();
    return static_cast<std::int32_t>(original.total() * original.elemSize());
}

namespace {

// Bytes of an original form of width x height pixels; 0 when the builder will refuse the request.
std::uint64_t originalBytes(std::int32_t width, std::int32_t height, std::int32_t format) {
    if (!irawimage::isKnownFormat(format) || width < 1 || height < 1) return 0;
    const std::uint64_t pixels = std::uint64_t(width) * std::uint64_t(height);
    if (irawimage::isYuvFormat(format)) return width % 2 == 0 && height % 2 == 0 ? pixels * 3 / 2 : 0;
    return format == irawimage::FORMAT_GRAY ? pixels : pixels * 3;
}

}  // namespace

InternalImageBuffer* createInternalImageBuffer(std::int32_t width, std::int32_t height, std::int32_t format) {
    const std::string context = "VultexService::createInternalImageBuffer";
    // The size crosses the C interface as an int32: larger buffers are refused before allocating.
    QEL_ASSERT_EXPLAINED(originalBytes(width, height, format) <= std::numeric_limits<std::int32_t>::max(), 0x58c1e3a6,
                         context + ": the buffer size does not fit in 32 bits", "");
    return new InternalImageBuffer(imaget::allocate(width, height, format, context));
}

}  // namespace murn::vultex
