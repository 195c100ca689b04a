#pragma once
// Statuses and the guard that turns every exception inside an API call into a status.
#include "onnx_runtime/objects.h"

#include <exception>
#include <new>
#include <string>

namespace ort_runtime {

// A failure inside the runtime that carries its status code.
class Failure : public std::exception {
public:
    Failure(OrtErrorCode code, std::string message) : code_(code), message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    OrtErrorCode code() const { return code_; }

private:
    OrtErrorCode code_;
    std::string message_;
};

OrtStatus* makeStatus(OrtErrorCode code, const std::string& message);
void releaseStatus(OrtStatus* status);

// Fails with ORT_INVALID_ARGUMENT naming the argument when it is null.
inline void requireArgument(const void* pointer, const char* name) {
    if (!pointer) throw Failure(ORT_INVALID_ARGUMENT, std::string("null argument: ") + name);
}

// Runs the body; returns null, or a status for whatever it threw.
template <class Body>
OrtStatus* guarded(Body&& body) noexcept {
    try {
        body();
        return nullptr;
    } catch (const Failure& e) {
        return makeStatus(e.code(), e.what());
    } catch (const std::bad_alloc&) {
        return makeStatus(ORT_FAIL, "out of memory");
    } catch (const std::exception& e) {
        return makeStatus(ORT_RUNTIME_ERROR, e.what());
    } catch (...) {
        return makeStatus(ORT_FAIL, "unknown failure");
    }
}

}  // namespace ort_runtime
