#pragma once
// Encoded images (JPEG, PNG and the other formats OpenCV's decoder reads).
#include <cstdint>
#include <memory>
#include <string>

#include "image/image_t.h"

namespace imaget {

// Decodes `data` into an owned BGR or gray container, turned upright by a JPEG's EXIF
// orientation. Accepts 8-bit pixels with 1, 3 or 4 channels; four channels only with an alpha
// of 255 everywhere. Failures raise qel::utils::rassert::Error.
std::shared_ptr<ImageT> fromEncodedImage(const void* data, std::int32_t data_size, bool stable_results,
                                         const std::string& error_context);

}  // namespace imaget
