/*
 * Folds the bytes in order into four independent 32-bit accumulators, using unsigned arithmetic so
 * that overflow wraps; empty input gives four zeros.
 */
#include "cnn/tflite/model_check_values.h"

namespace qel::cnn::tflite_common_details {

std::array<std::int32_t, 4> modelCheckValues(const char* bytes, std::size_t size) {
    std::uint32_t c1 = 0, c2 = 0, c3 = 0, c4 = 0;
    for (std::size_t i = 0; i < size; ++i) {
        // Sign-extends explicitly, whatever the platform's plain char: a single byte 0xFF makes c1
        // -5381.
        const auto b = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(bytes[i])));
        c1 = c1 * 33u + b * 5381u;
        c2 = (c2 * 16777619u) ^ (b * 2166136261u);
        c3 = c3 * 1103515245u + b * 12345u;
        c4 = (c4 * 69069u) ^ (b * 362437u);
    }
    return {static_cast<std::int32_t>(c1), static_cast<std::int32_t>(c2), static_cast<std::int32_t>(c3),
            static_cast<std::int32_t>(c4)};
}

}  // namespace qel::cnn::tflite_common_details
