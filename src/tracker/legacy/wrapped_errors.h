#pragma once
// The legacy tracker's outer operations rethrow whatever they raise as one engine error with
// code 0: "Error 'bj<message>', error code: 0x00000000.". An error already wrapped by an inner
// operation passes through as it is: the text is wrapped once.
#include <exception>
#include <string>

#include "utils/rassert/error.h"

namespace libkoratracker {

class WrappedError : public qel::utils::rassert::Error {
public:
    explicit WrappedError(const std::string& message)
        : Error(0x00000000, "Error 'bj" + message + "', error code: 0x00000000.") {}
};

[[noreturn]] inline void failWrapped(const std::string& message) { throw WrappedError(message); }

template <class Work>
decltype(auto) runWrapped(Work&& work) {
    try {
        return work();
    } catch (const WrappedError&) {
        throw;
    } catch (const qel::utils::rassert::Error& e) {
        failWrapped(e.message);
    } catch (const std::exception& e) {
        failWrapped(e.what());
    }
}

}  // namespace libkoratracker
