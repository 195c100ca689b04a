#pragma once
// The engine's one error class and the check helpers that build its message shapes.
// Every check site passes its own fixed 32-bit code; messages print it as 0x + 8 hex digits.
#include <cstdint>
#include <exception>
#include <string>

namespace qel::utils::rassert {

class Error : public std::exception {
public:
    Error(std::int32_t code, const char* message);
    Error(std::int32_t code, std::string message);
    ~Error() override;
    const char* what() const noexcept override;

    std::int32_t code;
    std::string message;
};

// "0x" followed by eight lower-case hexadecimal digits.
std::string formatCode(std::uint32_t code);

// "Assertion '<expression>' failed, error code: 0x<code>."
[[noreturn]] void failAssertion(const char* expression, std::uint32_t code);
// "Assertion failed, error code: 0x<code>."
[[noreturn]] void failBare(std::uint32_t code);
// "Assertion '<expression>' failed (<explanation> <hint>), error code: 0x<code>."
// A null expression gives "Assertion failed (<explanation> <hint>), ...".
[[noreturn]] void failExplained(const char* expression, const std::string& explanation,
                                const std::string& hint, std::uint32_t code);
// "Assertion failed (<text>), error code: 0x<code>.": a library's own text, or a fixed one.
[[noreturn]] void failWithText(const std::string& text, std::uint32_t code);
// "Error '<explanation>', error code: 0x<code>."
[[noreturn]] void failError(const std::string& explanation, std::uint32_t code);
// The file-open shape; the system text is taken from errno at the call.
[[noreturn]] void failFileOpen(const char* expression, const std::string& path,
                               const std::string& hint, std::uint32_t code);

}  // namespace qel::utils::rassert

// One-line check sites. The expression is quoted as written at the site.
#define QEL_ASSERT(expr, code) \
    do { if (!(expr)) ::qel::utils::rassert::failAssertion(#expr, (code)); } while (0)
#define QEL_ASSERT_BARE(expr, code) \
    do { if (!(expr)) ::qel::utils::rassert::failBare(code); } while (0)
#define QEL_ASSERT_EXPLAINED(expr, code, explanation, hint) \
    do { if (!(expr)) ::qel::utils::rassert::failExplained(#expr, (explanation), (hint), (code)); } while (0)
#define QEL_ASSERT_EXPLAINED_NOEXPR(expr, code, explanation, hint) \
    do { if (!(expr)) ::qel::utils::rassert::failExplained(nullptr, (explanation), (hint), (code)); } while (0)
// As QEL_ASSERT, with the expression's macros expanded before quoting (type checks read as
// the numbers tested).
#define QEL_ASSERT_EXPANDED(expr, code) QEL_ASSERT(expr, code)
#define QEL_ERROR(code, explanation) ::qel::utils::rassert::failError((explanation), (code))
#define QEL_ASSERT_FILE_OPEN(expr, code, path, hint) \
    do { if (!(expr)) ::qel::utils::rassert::failFileOpen(#expr, (path), (hint), (code)); } while (0)
