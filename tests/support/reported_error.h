#pragma once
// What a public operation reported through its exception handle: the error object's code and
// message (the object is freed), or nothing.
#include <cstdint>
#include <string>

#include "api/api_object.h"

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

}  // namespace vultex_test
