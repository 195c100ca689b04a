/*
 * Names the 32-bit words that mark places in a network file and tell its module types apart. The
 * values belong to the file format, so a changed constant no longer matches files that hold the
 * old value. No two constants are equal, which a reader needs to tell a module type from its tag
 * alone.
 */
#pragma once
// Labels of the network file: frame labels, record labels and module type tags.
#include <cstdint>

namespace qel::cnn::labels {

constexpr std::uint32_t network_start = 0x43e6f0b4;
constexpr std::uint32_t network_end = 0x0ab74927;
constexpr std::uint32_t torch_long_storage = 0x2f804150;
constexpr std::uint32_t torch_tensor = 0x4966937d;

// Module type tags.
constexpr std::uint32_t sequential = 0x38ead45a;
constexpr std::uint32_t depth_concat = 0x14d791f8;
constexpr std::uint32_t depth_sum = 0x01ae43ae;
constexpr std::uint32_t depth_sum_v2 = 0x298355a2;
constexpr std::uint32_t narrow = 0x4b26470e;
constexpr std::uint32_t view = 0x512b4777;
constexpr std::uint32_t copy = 0x2ff08709;
constexpr std::uint32_t relu = 0x186794e0;
constexpr std::uint32_t sigmoid = 0x2ed5f164;
constexpr std::uint32_t tanh = 0x2b8c6fac;
constexpr std::uint32_t mul_constant = 0x19f0f2d9;
constexpr std::uint32_t prelu = 0x10b22b34;
constexpr std::uint32_t spatial_batch_normalization = 0x25a97d5f;
constexpr std::uint32_t l2_normalize = 0x2fa78148;
constexpr std::uint32_t l2_normalize_groups = 0x4cabed93;
constexpr std::uint32_t spatial_max_pooling = 0x31cb719d;
constexpr std::uint32_t spatial_max_pooling_padded = 0x18d87c22;
constexpr std::uint32_t spatial_average_pooling = 0x1dec677f;
constexpr std::uint32_t spatial_average_pooling_padded = 0x1bfb1d93;
constexpr std::uint32_t linear = 0x51c54823;
constexpr std::uint32_t linear_grouped = 0x3c24fae6;
constexpr std::uint32_t spatial_convolution = 0x44d7a77e;
constexpr std::uint32_t spatial_convolution_square_pad = 0x4fccaea9;
// This tag and the two after it have the top bit set. Read as a signed 32-bit integer and widened
// to 64 bits, such a word turns negative and no longer equals its constant.
constexpr std::uint32_t adapter_tflite = 0xfc362e7f;
constexpr std::uint32_t adapter_onnx = 0xd018d278;
constexpr std::uint32_t gpu_module = 0x98b51e3b;

}  // namespace qel::cnn::labels
