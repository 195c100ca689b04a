#pragma once
// ONNX Runtime's native library as a benchmark peer: the pinned npm package's library, opened
// by path from VULTEX_ONNXRUNTIME_PEER (scripts/fetch_test_data.sh), never linked. One session
// of a graph with one float input and one output, one intra-op and one inter-op thread, all
// graph optimisations.
#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace ort_peer {

class Session {
public:
    // Throws when the library or the session cannot be made; `available()` says whether the
    // variable names a library at all.
    static bool available() {
        const char* path = std::getenv("VULTEX_ONNXRUNTIME_PEER");
        return path && *path;
    }

    Session(const std::string& graph, std::vector<std::int64_t> input_dims, std::string input_name,
            std::string output_name)
        : dims_(std::move(input_dims)), input_name_(std::move(input_name)), output_name_(std::move(output_name)) {
        if (!available()) throw std::runtime_error("VULTEX_ONNXRUNTIME_PEER is not set (scripts/fetch_test_data.sh)");
        library_ = dlopen(std::getenv("VULTEX_ONNXRUNTIME_PEER"), RTLD_NOW | RTLD_LOCAL);
        if (!library_) throw std::runtime_error(dlerror());
        const auto entry = reinterpret_cast<const Base* (*)()>(dlsym(library_, "OrtGetApiBase"));
        if (!entry) throw std::runtime_error("the peer library has no OrtGetApiBase");
        base_ = entry();
        table_ = static_cast<const void* const*>(base_->get_api(1));
        check(at<Status (*)(int, const char*, void**)>(3)(3, "bench", &env_));
        check(at<Status (*)(void**)>(10)(&options_));
        check(at<Status (*)(void*, int)>(24)(options_, 1));   // intra-op threads
        check(at<Status (*)(void*, int)>(25)(options_, 1));   // inter-op threads
        check(at<Status (*)(void*, int)>(23)(options_, 99));  // all optimisations
        check(at<Status (*)(void*, const void*, size_t, void*, void**)>(8)(env_, graph.data(), graph.size(), options_,
                                                                           &session_));
        check(at<Status (*)(int, int, void**)>(69)(1, 0, &memory_));
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() {
        if (memory_) at<void (*)(void*)>(94)(memory_);
        if (session_) at<void (*)(void*)>(95)(session_);
        if (options_) at<void (*)(void*)>(100)(options_);
        if (env_) at<void (*)(void*)>(92)(env_);
    }

    const char* version() const { return base_->version(); }

    // One run on `input` (the input's element count); the output is released.
    void run(std::vector<float>& input) const {
        void* value = nullptr;
        void* output = nullptr;
        const char* in_name = input_name_.c_str();
        const char* out_name = output_name_.c_str();
        check(at<Status (*)(void*, void*, size_t, const int64_t*, size_t, int, void**)>(49)(
            memory_, input.data(), input.size() * sizeof(float), dims_.data(), dims_.size(), 1, &value));
        const Status status = at<Status (*)(void*, const void*, const char* const*, void* const*, size_t,
                                            const char* const*, size_t, void**)>(9)(session_, nullptr, &in_name, &value, 1,
                                                                                    &out_name, 1, &output);
        at<void (*)(void*)>(96)(value);
        if (output) at<void (*)(void*)>(96)(output);
        check(status);
    }

private:
    using Status = void*;
    struct Base {
        const void* (*get_api)(std::uint32_t);
        const char* (*version)();
    };

    // The C table's version 1 entries by position (the table only grows at its end).
    template <class F>
    F at(int index) const {
        return reinterpret_cast<F>(const_cast<void*>(table_[index]));
    }
    void check(Status status) const {
        if (!status) return;
        const std::string text = at<const char* (*)(Status)>(2)(status);
        at<void (*)(Status)>(93)(status);
        throw std::runtime_error(text);
    }

    std::vector<std::int64_t> dims_;
    std::string input_name_, output_name_;
    void* library_ = nullptr;
    const Base* base_ = nullptr;
    const void* const* table_ = nullptr;
    void *env_ = nullptr, *options_ = nullptr, *session_ = nullptr, *memory_ = nullptr;
};

}  // namespace ort_peer
