/*
 * Throws an error again with the name of its source added, filling in a code where it had none.
 */
#include "utils/rassert/reading_error.h"

namespace qel::utils::rassert {

void failReading(const Error& error, const std::string& source, std::uint32_t code) {
    const std::string named = " Reading " + source + ".";
    if (error.code != 0) throw Error(error.code, error.message + named);
    std::string message = error.message;
    // "error code: " or "Error code: " followed by the code.
    const std::string no_code = "rror code: " + formatCode(0);
    // Searched from the end, where the fail helpers put the code; without a match only the code
    // field takes the new value.
    const std::size_t at = message.rfind(no_code);
    if (at != std::string::npos) message.replace(at, no_code.size(), "rror code: " + formatCode(code));
    throw Error(static_cast<std::int32_t>(code), message + named);
}

}  // namespace qel::utils::rassert
