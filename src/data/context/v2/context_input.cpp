/*
 * Turns a failed key lookup into one message, with hasInput choosing how it ends.
 */
#include "data/context/v2/context_input.h"

#include "utils/rassert/error.h"

namespace qel::data::context::v2 {

bool hasInput(const Context& data, const std::string& key) { return data.isObject() && data.contains(key); }

void refuseInput(const Context& data, const std::string& key, const std::string& wanted, std::uint32_t code) {
    // hasInput guards at(), so a missing key or a non-map still gets this message.
    const std::string found =
        hasInput(data, key) ? "it holds " + heldInWords(data.at(key)) : "the Context has no such key";
    utils::rassert::failWithText("\"" + key + "\" must be " + wanted + "; " + found, code);
}

}  // namespace qel::data::context::v2
