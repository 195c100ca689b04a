#pragma once
// The Mask R-CNN model file's fixed values, shared by the reader and the model-file writer:
// the labels around its parts and the four running checks stored after each model blob.
#include <array>
#include <cstddef>
#include <cstdint>

namespace qel::detector::mrcnn_file {

constexpr std::uint32_t kStartLabel = 0x8f12cff7;
constexpr std::uint32_t kFirstStageLabel = 0xb9c9433f;
constexpr std::uint32_t kHeadLabel = 0xa7131c05;
constexpr std::uint32_t kEndLabel = 0x69fda579;

// Largest class count a file may declare.
constexpr std::int32_t kMaxNumClasses = 65536;

// (multiplier, byte factor) of each running check: check = check * a + byte * b, wrapping
// at 32 bits, over the blob's bytes taken as signed 8-bit values, from 0.
constexpr std::array<std::array<std::uint32_t, 2>, 4> kCheckConstants{{
    {{31u, 7u}},
    {{131u, 17u}},
    {{1031u, 101u}},
    {{65599u, 3u}},
}};

inline std::array<std::int32_t, 4> blobChecks(const char* bytes, std::size_t size) {
    std::array<std::uint32_t, 4> checks{};
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint32_t byte = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(bytes[i])));
        for (std::size_t c = 0; c < checks.size(); ++c) checks[c] = checks[c] * kCheckConstants[c][0] + byte * kCheckConstants[c][1];
    }
    std::array<std::int32_t, 4> result{};
    for (std::size_t c = 0; c < checks.size(); ++c) result[c] = static_cast<std::int32_t>(checks[c]);
    return result;
}

}  // namespace qel::detector::mrcnn_file
