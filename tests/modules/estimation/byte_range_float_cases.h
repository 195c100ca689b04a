#pragma once
// Float pixel values against a block that reads a float image as one of 0 to 255: values no
// camera gives, refused under their codes, and the values other blocks read (0 to 1, -1 to 1,
// 0 to 255), read (code 0).
#include <cstdint>
#include <limits>

#include "modules/functions/image_functions.h"

namespace vultex_test {

struct FloatPixelCase {
    const char* name;
    float value;
    std::uint32_t code;  // 0: read
};

inline constexpr FloatPixelCase kByteRangeFloatCases[] = {
    {"NaN", std::numeric_limits<float>::quiet_NaN(), qel::modules::kImageNotFiniteCode},
    {"infinity", std::numeric_limits<float>::infinity(), qel::modules::kImageNotFiniteCode},
    {"minus infinity", -std::numeric_limits<float>::infinity(), qel::modules::kImageNotFiniteCode},
    {"1e30", 1e30f, qel::modules::kImageOutOfRangeCode},
    {"-1e4", -1e4f, qel::modules::kImageOutOfRangeCode},
    {"-1", -1.f, 0},
    {"255", 255.f, 0},
    {"1200", 1200.f, 0},
};

}  // namespace vultex_test
