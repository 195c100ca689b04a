#pragma once
// The legacy tracker's outer operations rethrow whatever they raise as one engine error with
// code 0: "Error 'bj<message>', error code: 0x00000000.".
#include <exception>
#include <string>

#include "utils/rassert/error.h"

namespace libkoratracker {

[[noreturn]] inline void failWrapped(const std::string& message) {
    qel::utils::rassert::failError("bj" + message, 0x00000000);
}

template <class Work>
decltype(auto) runWrapped(Work&& work) {
    try {
        return work();
    } catch (const qel::utils::rassert::Error& e) {
        failWrapped(e.message);
    } catch (const std::exception& e) {
        failWrapped(e.what());
    }
}

}  // namespace libkoratracker
