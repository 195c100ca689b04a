#pragma once
// The four integrity values stored after the model bytes of a TensorFlow Lite adapter record,
// in record order. Writers of network files compute them with this same function.
#include <array>
#include <cstddef>
#include <cstdint>

namespace qel::cnn::tflite_common_details {

std::array<std::int32_t, 4> modelCheckValues(const char* bytes, std::size_t size);

}  // namespace qel::cnn::tflite_common_details
