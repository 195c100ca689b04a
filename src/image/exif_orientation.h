#pragma once
// The EXIF orientation tag of a JPEG.
#include <cstddef>
#include <cstdint>

namespace imaget {

// The orientation (tag 274 of IFD0, type SHORT) of the JPEG in data[0, length): 1 upright,
// 2 to 8 mirrored and turned variants, 0 when there is none. Every offset and count read from
// the bytes is checked in 64-bit arithmetic: it never fails and never reads outside the bytes.
std::uint16_t readExifOrientation(const std::uint8_t* data, std::size_t length);

}  // namespace imaget
