/*
 * Loads a build of the runtime library with dlopen and lets tests run small graphs through its C
 * function table. A RuntimeLibrary looks the table up once; a GraphSession borrows the
 * process-wide one, creates environment, options and session in that order and releases them in
 * reverse. Statuses from the table end in check, which frees them and turns a failure into an
 * exception, so a status must not be used after it was passed there.
 */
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
    // RTLD_NOW makes an unresolved function fail here instead of at its first call, and RTLD_LOCAL
    // keeps the library's symbols out of the lookup for libraries loaded later.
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
        // The message belongs to the status, so it is copied into a string before the release
        // frees it.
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
    // Built on the first call and kept until the process exits, so sessions can hold references
    // into it; if loading throws, the next call tries again.
    static RuntimeLibrary library(ORT_RUNTIME_LIBRARY);
    return library;
}

// A session of the current runtime on a graph of one float input, one intra-op thread; `log`
// holds what its creation wrote to the verbose log.
class GraphSession {
public:
    explicit GraphSession(const std::string& graph) : runtime_(currentRuntime()), api_(*runtime_.api) {
        runtime_.check(api_.CreateEnv(0, "graph-test", &env_));
        runtime_.check(api_.CreateSessionOptions(&options_));
        runtime_.check(api_.SetIntraOpNumThreads(options_, 1));
        testing::internal::CaptureStderr();
        OrtStatus* status = api_.CreateSessionFromArray(env_, graph.data(), graph.size(), options_, &session_);
        // The capture ends before the status is checked, because a throw in between would leave
        // stderr redirected for the tests that follow.
        log = testing::internal::GetCapturedStderr();
        runtime_.check(status);
    }
    ~GraphSession() {
        if (session_) api_.ReleaseSession(session_);
        api_.ReleaseSessionOptions(options_);
        api_.ReleaseEnv(env_);
    }
    GraphSession(const GraphSession&) = delete;
    GraphSession& operator=(const GraphSession&) = delete;

    // Whether the graph runs on the engine's kernels rather than on OpenCV's dnn.
    bool onKernels() const { return log.find("runs on the engine's kernels") != std::string::npos; }

    // The values of output `output` for `input` of dimensions `dims` given to input `input_name`.
    std::vector<float> run(std::vector<float> input, const std::vector<int64_t>& dims, const char* input_name,
                           const char* output) const {
        OrtMemoryInfo* memory = nullptr;
        runtime_.check(api_.CreateCpuMemoryInfo(ORT_ALLOCATOR_ARENA, ORT_MEMORY_DEFAULT, &memory));
        OrtValue* value = nullptr;
        // The tensor borrows the buffer of `input`, so the vector has to live until Run is done.
        // Dimensions {1, 3, 4, 4} need 48 floats, passed as 192 bytes.
        OrtStatus* status = api_.CreateTensorWithDataAsOrtValue(memory, input.data(), input.size() * sizeof(float),
                                                                dims.data(), dims.size(), ORT_ELEMENT_FLOAT, &value);
        // Released ahead of the check, which may throw and would then skip the release.
        api_.ReleaseMemoryInfo(memory);
        runtime_.check(status);
        OrtValue* result = nullptr;
        status = api_.Run(session_, nullptr, &input_name, &value, 1, &output, 1, &result);
        api_.ReleaseValue(value);
        runtime_.check(status);
        OrtTensorTypeAndShapeInfo* info = nullptr;
        size_t count = 0;
        void* data = nullptr;
        runtime_.check(api_.GetTensorTypeAndShape(result, &info));
        status = api_.GetTensorShapeElementCount(info, &count);
        api_.ReleaseTensorTypeAndShapeInfo(info);
        if (!status) status = api_.GetTensorMutableData(result, &data);
        std::vector<float> values;
        // The data belongs to the result, so the floats are copied out before its release. After a
        // failed step the vector stays empty and the check below throws.
        if (!status) values.assign(static_cast<const float*>(data), static_cast<const float*>(data) + count);
        api_.ReleaseValue(result);
        runtime_.check(status);
        return values;
    }

    std::string log;

private:
    const RuntimeLibrary& runtime_;
    const OrtApi& api_;
    OrtEnv* env_ = nullptr;
    OrtSessionOptions* options_ = nullptr;
    OrtSession* session_ = nullptr;
};

inline std::vector<char> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    // Stream-buffer iterators deliver raw bytes, whitespace included; an empty file gives an empty
    // vector.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace ort_test
