#pragma once
// Errors raised while data is read, told again naming what was read.
#include <cstdint>
#include <string>

#include "utils/rassert/error.h"

namespace qel::utils::rassert {

// `error`, raised while reading `source` (a file's path, or what the data is), told again naming
// it: "<message> Reading <source>.". An error of code 0 (the code of no error, which low-level
// checks of the reading layers give) takes `code`, also in its text.
[[noreturn]] void failReading(const Error& error, const std::string& source, std::uint32_t code);

// Runs `read`; an engine error it raises fails as failReading says.
template <class Read>
decltype(auto) reading(const std::string& source, std::uint32_t code, Read&& read) {
    try {
        return read();
    } catch (const Error& error) {
        failReading(error, source, code);
    }
}

}  // namespace qel::utils::rassert
