#pragma once
// The RawImage arguments of an export as one record: the four-argument forms pass no crop
// (with_crop false, -1 for the window), the `_with_crop` forms make their crop flag boolean.
#include <cstdint>

#include "image/raw_image_conversions.h"

namespace murn::vultex {

inline RawImageArgs rawImage(const void* data, std::int32_t width, std::int32_t height, std::int32_t format) {
    return {data, width, height, format, false, -1, -1, -1, -1};
}

inline RawImageArgs rawImage(const void* data, std::int32_t width, std::int32_t height, std::int32_t format,
                             std::int32_t with_crop, std::int32_t offset_x, std::int32_t offset_y,
                             std::int32_t data_width, std::int32_t data_height) {
    return {data, width, height, format, with_crop != 0, offset_x, offset_y, data_width, data_height};
}

}  // namespace murn::vultex
