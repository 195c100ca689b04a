#pragma once
// What a call raised, for comparing engine errors in tests:
//   EXPECT_EQ(errorOf([&] { ... }), (EngineError{0x1234abcd, "Assertion ..."}));
// An empty expected message compares the code only.
#include <cstdint>
#include <exception>
#include <functional>
#include <ostream>
#include <string>

#include "utils/rassert/error.h"

namespace vultex_test {

struct EngineError {
    std::uint32_t code = 0;
    std::string message;
    bool raised = true;  // false: no engine error was raised
};

inline bool operator==(const EngineError& actual, const EngineError& expected) {
    return actual.raised && actual.code == expected.code && (expected.message.empty() || actual.message == expected.message);
}

inline void PrintTo(const EngineError& e, std::ostream* out) {
    *out << "{0x" << std::hex << e.code << std::dec << ", \"" << e.message << "\"}";
}

// The engine's assertion messages, with an explanation and bare.
inline std::string explained(const std::string& expression, const std::string& explanation,
                             const std::string& code) {
    return "Assertion '" + expression + "' failed (" + explanation + " ), error code: " + code + ".";
}
inline std::string bare(const std::string& expression, const std::string& code) {
    return "Assertion '" + expression + "' failed, error code: " + code + ".";
}

inline EngineError errorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const qel::utils::rassert::Error& e) {
        return {static_cast<std::uint32_t>(e.code), e.message};
    } catch (const std::exception& e) {
        return {0, std::string("not an engine error: ") + e.what(), false};
    }
    return {0, "no error", false};
}

// The text of the standard error `call` raises, engine errors included; empty when it raises none.
inline std::string errorText(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace vultex_test
