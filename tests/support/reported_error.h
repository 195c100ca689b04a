#pragma once
// What a public operation reported through its exception handle: the error object's code and
// message (the object is freed), or nothing.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "api_base/api_object.h"

namespace vultex_test {

struct Reported {
    std::int32_t code = 0;
    std::string message;
    bool raised = false;
};

inline Reported take(void* exception) {
    if (!exception) return {};
    auto* e = static_cast<murn::vultex::apiException*>(static_cast<murn::vultex::apiObject*>(exception));
    Reported r{e->code, e->message, true};
    delete e;
    return r;
}

// The code of the error in `exception` (0 when none) and, with `message`, its message; the error
// is freed and the slot cleared.
inline std::uint32_t takeCode(void*& exception, std::string* message = nullptr) {
    const Reported r = take(exception);
    exception = nullptr;
    if (message && r.raised) *message = r.message;
    return static_cast<std::uint32_t>(r.code);
}

// The same as the C interface reads it: the code as an unsigned value and the message, or
// {0, "no error"}.
inline std::pair<std::uint32_t, std::string> takeCodeAndMessage(void* exception) {
    const Reported r = take(exception);
    if (!r.raised) return {0, "no error"};
    return {static_cast<std::uint32_t>(r.code), r.message};
}

// The code that `call` reports through a fresh exception slot (0 for none).
inline std::uint32_t reportedCode(const std::function<void(void**)>& call) {
    void* exception = nullptr;
    call(&exception);
    return takeCode(exception);
}

}  // namespace vultex_test
