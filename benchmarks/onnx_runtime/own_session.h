#pragma once
// One session of the engine's own ONNX runtime library (opened by path, as the engine opens it)
// on a graph with one float input and one output, one intra-op thread.
#include <dlfcn.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "onnx_runtime/ort_api.h"

namespace ort_bench {

class OwnSession {
public:
    // Throws when the library or the session cannot be made.
    OwnSession(const char* library, const std::string& graph, std::vector<std::int64_t> input_dims,
               std::string input_name, std::string output_name)
        : dims_(std::move(input_dims)), input_name_(std::move(input_name)), output_name_(std::move(output_name)) {
        void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
        if (!handle) throw std::runtime_error(dlerror());
        const auto entry = reinterpret_cast<OrtGetApiBaseFn>(dlsym(handle, ORT_API_BASE_SYMBOL));
        if (!entry) throw std::runtime_error("the runtime library has no " ORT_API_BASE_SYMBOL);
        api_ = entry()->GetApi(ORT_API_VERSION_CURRENT);
        check(api_->CreateEnv(2, "bench", &env_));
        check(api_->CreateSessionOptions(&options_));
        check(api_->SetIntraOpNumThreads(options_, 1));
        check(api_->CreateSessionFromArray(env_, graph.data(), graph.size(), options_, &session_));
        check(api_->CreateCpuMemoryInfo(ORT_ALLOCATOR_ARENA, ORT_MEMORY_DEFAULT, &memory_));
    }
    OwnSession(const OwnSession&) = delete;
    OwnSession& operator=(const OwnSession&) = delete;
    ~OwnSession() {
        if (memory_) api_->ReleaseMemoryInfo(memory_);
        if (session_) api_->ReleaseSession(session_);
        if (options_) api_->ReleaseSessionOptions(options_);
        if (env_) api_->ReleaseEnv(env_);
    }

    // One run on `input` (the input's element count); the output is released.
    void run(std::vector<float>& input) const {
        OrtValue* value = nullptr;
        OrtValue* output = nullptr;
        const char* in_name = input_name_.c_str();
        const char* out_name = output_name_.c_str();
        check(api_->CreateTensorWithDataAsOrtValue(memory_, input.data(), input.size() * sizeof(float), dims_.data(),
                                                   dims_.size(), ORT_ELEMENT_FLOAT, &value));
        OrtStatus* status = api_->Run(session_, nullptr, &in_name, &value, 1, &out_name, 1, &output);
        api_->ReleaseValue(value);
        if (output) api_->ReleaseValue(output);
        check(status);
    }

private:
    void check(OrtStatus* status) const {
        if (!status) return;
        const std::string text = api_->GetErrorMessage(status);
        api_->ReleaseStatus(status);
        throw std::runtime_error(text);
    }

    std::vector<std::int64_t> dims_;
    std::string input_name_, output_name_;
    const OrtApi* api_ = nullptr;
    OrtEnv* env_ = nullptr;
    OrtSessionOptions* options_ = nullptr;
    OrtSession* session_ = nullptr;
    OrtMemoryInfo* memory_ = nullptr;
};

}  // namespace ort_bench
