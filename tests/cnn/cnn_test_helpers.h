#pragma once
// Shared helpers of the CNN tests.
#include "utils/rassert/error.h"

#include <functional>
#include <string>

namespace cnn_test {

// The engine error's message of `action`, or "" when it throws nothing.
inline std::string errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const qel::utils::rassert::Error& e) {
        return e.what();
    }
    return "";
}

}  // namespace cnn_test
