#pragma once
// What the verification and matcher blocks share: the distance of two feature arrays by the
// method's kernel, and the checks that a template is of the block's method and holds the bytes
// that kernel reads.
#include <cstdint>

#include "modules/recognition/distance_kernels.h"
#include "recognizer/block_template.h"

namespace qel::modules {

// Bytes of `count` values: 4-bit values two a byte, or floats.
inline std::int64_t featureBytes(std::int32_t count, bool floatFeatures) {
    return floatFeatures ? std::int64_t{count} * 4 : (std::int64_t{count} + 1) / 2;
}

inline float templateDistance(const unsigned char* a, const unsigned char* b, std::int32_t count, bool floatFeatures) {
    if (floatFeatures) {
        return squaredL2Distance(reinterpret_cast<const float*>(a), reinterpret_cast<const float*>(b), count);
    }
    return static_cast<float>(int4SquaredL2Distance(a, b, count));
}

// A template whose features are shorter than the block's kernel reads fails with 0x6b1c30a1.
void checkFeatureBytes(const data::Template& one, std::int32_t count, bool floatFeatures);

// Templates of method row `row` given to a block of method row `blockRow` fail with `code`,
// naming both methods: a block compares templates of its own method only.
void checkBlockMethod(std::int32_t row, std::int32_t blockRow, std::uint32_t code);

}  // namespace qel::modules
