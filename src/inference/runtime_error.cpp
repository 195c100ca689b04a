/*
 * Passes a model runtime's message and code unchanged to the engine's failWithText.
 */
#include "inference/runtime_error.h"

#include "utils/rassert/error.h"

namespace qel::inference {

void failWithRuntimeText(const std::string& text, std::uint32_t code) {
    utils::rassert::failWithText(text, code);
}

}  // namespace qel::inference
