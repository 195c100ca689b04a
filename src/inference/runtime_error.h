#pragma once
// The engine error that wraps a model runtime's own text:
// "Assertion failed (<text>), error code: 0x<code>."
#include <cstdint>
#include <string>

namespace qel::inference {

[[noreturn]] void failWithRuntimeText(const std::string& text, std::uint32_t code);

}  // namespace qel::inference
