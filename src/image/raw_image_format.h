#pragma once
// Pixel formats of raw images: the layouts in which callers hand frames to the engine.
#include <cstdint>

namespace irawimage {

constexpr std::int32_t FORMAT_GRAY = 0;     // rows x cols bytes
constexpr std::int32_t FORMAT_RGB = 1;      // rows x cols x 3 bytes, R, G, B per pixel
constexpr std::int32_t FORMAT_BGR = 2;      // rows x cols x 3 bytes, B, G, R per pixel
constexpr std::int32_t FORMAT_YUV_NV21 = 3; // luma plane, then rows/2 rows of V, U pairs
constexpr std::int32_t FORMAT_YUV_NV12 = 4; // as NV21 with U, V pairs

// Set in a format value when the data address is an image handle, not pixel memory.
constexpr std::int32_t FORMAT_IMAGE_HANDLE_FLAG = 0x8000;

inline bool isKnownFormat(std::int32_t format) { return format >= FORMAT_GRAY && format <= FORMAT_YUV_NV12; }
inline bool isYuvFormat(std::int32_t format) { return format == FORMAT_YUV_NV21 || format == FORMAT_YUV_NV12; }

}  // namespace irawimage
