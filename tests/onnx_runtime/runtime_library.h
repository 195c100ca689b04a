#pragma once
// Opens a build of the runtime library for a test and wraps the table's status handling.
#include "onnx_runtime/ort_api.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace ort_test {

struct RuntimeLibrary {
    explicit RuntimeLibrary(const char* path, uint32_t version = ORT_API_VERSION_CURRENT)
        : handle(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
        if (!handle) throw std::runtime_error(dlerror());
        auto entry = reinterpret_cast<OrtGetApiBaseFn>(dlsym(handle, ORT_API_BASE_SYMBOL));
        if (!entry) throw std::runtime_error("no API base");
        base = entry();
        api = base->GetApi(version);
    }
    ~RuntimeLibrary() { dlclose(handle); }
    RuntimeLibrary(const RuntimeLibrary&) = delete;
    RuntimeLibrary& operator=(const RuntimeLibrary&) = delete;

    // Releases the status; returns its code and message ("" for success).
    std::pair<OrtErrorCode, std::string> outcome(OrtStatus* status) const {
        if (!status) return {ORT_OK, ""};
        std::pair<OrtErrorCode, std::string> result{api->GetErrorCode(status), api->GetErrorMessage(status)};
        api->ReleaseStatus(status);
        return result;
    }
    void check(OrtStatus* status) const {
        auto [code, message] = outcome(status);
        if (code != ORT_OK) throw std::runtime_error(message);
    }

    void* handle;
    const OrtApiBase* base = nullptr;
    const OrtApi* api = nullptr;
};

inline const RuntimeLibrary& currentRuntime() {
    static RuntimeLibrary library(ORT_RUNTIME_LIBRARY);
    return library;
}

inline std::vector<char> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace ort_test
