#include "image/exif_orientation.h"

#include <cstring>

namespace imaget {
namespace {

constexpr std::uint16_t kOrientationTag = 274;
constexpr std::uint16_t kShortType = 3;

// Reads of the TIFF structure in its byte order; callers check the bounds first.
struct TiffReader {
    const std::uint8_t* bytes;
    bool big_endian;

    std::uint16_t u16(std::uint64_t at) const {
        const std::uint8_t* p = bytes + at;
        return big_endian ? static_cast<std::uint16_t>(p[0] << 8 | p[1]) : static_cast<std::uint16_t>(p[1] << 8 | p[0]);
    }
    std::uint32_t u32(std::uint64_t at) const {
        const std::uint32_t high = u16(at), low = u16(at + 2);
        return big_endian ? high << 16 | low : low << 16 | high;
    }
};

// Offset just past the last FF D9 (end of image), or 0 when there is none.
std::uint64_t endOfImage(const std::uint8_t* data, std::uint64_t length) {
    for (std::uint64_t end = length; end >= 3; --end)
        if (data[end - 2] == 0xFF && data[end - 1] == 0xD9) return end;
    return 0;
}

// The first FF E1 (APP1) at an offset below end - 1, or end when there is none.
std::uint64_t firstApp1(const std::uint8_t* data, std::uint64_t end) {
    for (std::uint64_t o = 0; o + 2 <= end; ++o)
        if (data[o] == 0xFF && data[o + 1] == 0xE1) return o;
    return end;
}

// The orientation in the EXIF data s[0, n) ("Exif", 0, 0, then the TIFF structure).
std::uint16_t orientationInExif(const std::uint8_t* s, std::uint64_t n) {
    if (n < 6 || std::memcmp(s, "Exif\0\0", 6) != 0 || n < 14) return 0;
    if (s[6] != s[7] || (s[6] != 'I' && s[6] != 'M')) return 0;
    const TiffReader tiff{s, s[6] == 'M'};
    if (tiff.u16(8) != 42) return 0;
    const std::uint64_t ifd = tiff.u32(10);
    if (!(ifd + 6 < n && ifd + 8 <= n)) return 0;
    const std::uint64_t entries = tiff.u16(ifd + 6);
    if (ifd + 12 + 12 * entries > n) return 0;

    std::uint16_t orientation = 0;
    for (std::uint64_t i = 0; i < entries; ++i) {
        const std::uint64_t entry = ifd + 8 + 12 * i;
        const std::uint64_t count = tiff.u32(entry + 4);
        if (tiff.u16(entry) != kOrientationTag || tiff.u16(entry + 2) != kShortType || count < 1) continue;
        if (count <= 2) {
            orientation = tiff.u16(entry + 8);
        } else {
            const std::uint64_t at = 6 + std::uint64_t{tiff.u32(entry + 8)};
            if (at + 2 * count <= n) orientation = tiff.u16(at);
        }
    }
    return orientation;
}

}  // namespace

std::uint16_t readExifOrientation(const std::uint8_t* data, std::size_t length) {
    if (!data || length < 4 || data[0] != 0xFF || data[1] != 0xD8) return 0;
    const std::uint64_t end = endOfImage(data, length);
    if (end == 0) return 0;
    const std::uint64_t o = firstApp1(data, end);
    if (o == end || o + 4 > end) return 0;
    const std::uint64_t segment_length = std::uint64_t{data[o + 2]} << 8 | data[o + 3];
    if (o + 2 + segment_length > end || segment_length < 16) return 0;
    return orientationInExif(data + o + 4, end - o - 4);
}

}  // namespace imaget
