#pragma once
// Failure inside model loading, preparation or a kernel: the interpreter catches it at its
// public boundary, reports the text through the model's error reporter and returns kError.
#include <stdexcept>
#include <string>

namespace qel::tflite {

class ModelError : public std::runtime_error {
public:
    explicit ModelError(const std::string& message) : std::runtime_error(message) {}
};

[[noreturn]] inline void fail(const std::string& message) { throw ModelError(message); }

}  // namespace qel::tflite
