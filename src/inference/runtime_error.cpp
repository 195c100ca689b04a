#include "inference/runtime_error.h"

#include "utils/rassert/error.h"

namespace qel::inference {

void failWithRuntimeText(const std::string& text, std::uint32_t code) {
    throw utils::rassert::Error(static_cast<std::int32_t>(code),
                                "Assertion failed (" + text + "), error code: " + utils::rassert::formatCode(code) + ".");
}

}  // namespace qel::inference
