// QEL_convertYUV420_888ToNV21's repacking with sizes, stride and result size from the input:
// the source holds every byte the call may read for a valid stride (two planes of height rows
// of stride bytes), the result exactly resultSize bytes, so any read or write past them is a fault.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "image/raw_image_conversions.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 7) return 0;
    std::int16_t width, height, stride;
    std::memcpy(&width, data, 2);
    std::memcpy(&height, data + 2, 2);
    std::memcpy(&stride, data + 4, 2);
    const std::int8_t size_change = static_cast<std::int8_t>(data[6]);
    const std::int64_t expected = 2 * std::int64_t{width} * height - 2;
    const std::int64_t result_size = expected + ((size_change & 1) ? size_change / 2 : 0);
    if (result_size < 0 || result_size > (1 << 22)) return 0;
    const std::int64_t source_size =
        std::max<std::int64_t>(2 * std::int64_t{height} * stride, 0) + 2 * std::max<std::int64_t>(width, 0) + 16;
    if (source_size > (1 << 22)) return 0;
    std::vector<std::uint8_t> source(static_cast<std::size_t>(source_size));
    if (size > 7)
        for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>(data[7 + i % (size - 7)] ^ i);
    std::vector<std::uint8_t> result(static_cast<std::size_t>(result_size));
    murn::vultex::convertYUV420_888ToNV21(source.data(), width, height, stride, result.data(),
                                          static_cast<std::uint64_t>(result_size));
    return 0;
}
