#pragma once
// An image buffer owned by the engine that the caller fills and passes, by its image handle,
// to any operation that takes a raw image, without a copy.
#include <cstdint>
#include <memory>

#include "api_base/api_object.h"
#include "image/image_handle.h"

namespace murn::vultex {

// Holds one shared reference to an owned image; its address is the image handle while the
// buffer lives. The image outlives the buffer while engine objects still hold it.
class InternalImageBuffer : public apiObject {
public:
    explicit InternalImageBuffer(std::shared_ptr<imaget::ImageT> image);
    ~InternalImageBuffer() override;

    // The pixel memory of the image in its stored format, and its size in bytes.
    void* data() const;
    std::int32_t bufferSize() const;
    void* imageHandle() { return image_.handle(); }

private:
    imaget::ImageHandle image_;
};

// A buffer for width x height pixels of `format`; sizes above 2^31 - 1 bytes are refused.
InternalImageBuffer* createInternalImageBuffer(std::int32_t width, std::int32_t height, std::int32_t format);

}  // namespace murn::vultex
