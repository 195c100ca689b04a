/*
 * Builds the text of each failure shape and throws it as an Error. The fail functions put their
 * sentence together, with quoted supplying the assertion wording and formatCode the digits, and
 * pass it to raise, the single place that throws.
 */
#include "utils/rassert/error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qel::utils::rassert {

Error::Error(std::int32_t code, const char* message) : code(code), message(message) {}
Error::Error(std::int32_t code, std::string message) : code(code), message(std::move(message)) {}
Error::~Error() = default;

// The pointer is good while this Error lives and its message is unchanged.
const char* Error::what() const noexcept { return message.c_str(); }

std::string formatCode(std::uint32_t code) {
    // Two characters for 0x, eight zero-padded digits and the terminator make 11; code 31 gives
    // 0x0000001f.
    char text[11];
    std::snprintf(text, sizeof text, "0x%08x", code);
    return text;
}

namespace {
[[noreturn]] void raise(std::uint32_t code, std::string message) {
    // Codes above 0x7fffffff turn negative in the signed field: 0x8c558697 is stored as
    // -1940552041, and a cast back to unsigned restores it.
    throw Error(static_cast<std::int32_t>(code), std::move(message));
}

std::string quoted(const char* expression) {
    return expression ? std::string("Assertion '") + expression + "' failed" : std::string("Assertion failed");
}
}  // namespace

void failAssertion(const char* expression, std::uint32_t code) {
    raise(code, quoted(expression) + ", error code: " + formatCode(code) + ".");
}

void failBare(std::uint32_t code) { failAssertion(nullptr, code); }

void failExplained(const char* expression, const std::string& explanation, const std::string& hint,
                   std::uint32_t code) {
    raise(code, quoted(expression) + " (" + explanation + " " + hint + "), error code: " + formatCode(code) + ".");
}

void failWithText(const std::string& text, std::uint32_t code) {
    raise(code, "Assertion failed (" + text + "), error code: " + formatCode(code) + ".");
}

void failError(const std::string& explanation, std::uint32_t code) {
    raise(code, "Error '" + explanation + "', error code: " + formatCode(code) + ".");
}

void failFileOpen(const char* expression, const std::string& path, const std::string& hint, std::uint32_t code) {
    // Copied first, since the calls that build the message may change errno.
    const std::string system_text = std::strerror(errno);
    raise(code, quoted(expression) + " (An error occurred while opening the file: " + path +
                    ". System error description: " + system_text + ". \"" + hint + "\") Error code: " +
                    formatCode(code) + ".");
}

}  // namespace qel::utils::rassert
