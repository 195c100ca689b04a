#pragma once
// Static colour conversions of the C interface into buffers of the caller.
#include <cstdint>

namespace murn::vultex {

// A raw image as nine C arguments: pixels (or an image handle), size, format and an optional window.
struct RawImageArgs {
    const void* data;
    std::int32_t width, height, format;
    bool with_crop;
    std::int32_t offset_x, offset_y, data_width, data_height;
};

// NV21 or NV12 to B, G, R, 255 pixels, halved in both directions with `downscale`.
void convertYUV2ARGB(const RawImageArgs& image, bool downscale, void* result_buffer);
// NV21 or NV12 to B, G, R pixels, then turned by `rotation` (1 clockwise, 2 counter-clockwise, 3 by 180).
void convertYUV2RGB(const RawImageArgs& image, std::int32_t rotation, void* result_buffer);
// Packed B, G, R, A pixels to R, G, B pixels, then turned by `rotation`.
void convertBGRA88882RGB(const void* data, std::int32_t width, std::int32_t height, std::int32_t rotation,
                         void* result_buffer);
// Repacks YUV 4:2:0 rows `stride` bytes apart into packed NV21 rows. A refused call writes
// nothing and reports its error on the standard error stream; nothing is thrown.
void convertYUV420_888ToNV21(const std::uint8_t* data, std::int32_t width, std::int32_t height, std::int32_t stride,
                             std::uint8_t* result, std::uint64_t resultSize) noexcept;

}  // namespace murn::vultex
