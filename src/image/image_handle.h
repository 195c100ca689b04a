#pragma once
// Image handles: addresses of shared image references that the C interface hands out.
#include <memory>

#include "image/image_t.h"

namespace imaget {

// A shared reference to an image whose address crosses the C interface as an image handle.
// While it lives, findImageHandle recognises that address; any other address is unknown.
// Registration and lookup are thread-safe.
class ImageHandle {
public:
    explicit ImageHandle(std::shared_ptr<ImageT> image);
    ~ImageHandle();
    ImageHandle(const ImageHandle&) = delete;
    ImageHandle& operator=(const ImageHandle&) = delete;

    void* handle() { return &image_; }
    const std::shared_ptr<ImageT>& image() const { return image_; }

private:
    std::shared_ptr<ImageT> image_;
};

// A further reference to the image behind a live handle; null for any other address.
std::shared_ptr<ImageT> findImageHandle(const void* handle);

}  // namespace imaget
