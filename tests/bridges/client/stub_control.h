#pragma once
// The tests' hold on the stand-in library of the client layer (stub_library.c): its controls and
// counts, and whether a library is loaded.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "bridges/client/object_client.h"

namespace test_support {

inline const char* const kStub = VULTEX_CLIENT_STUB;
inline const char* const kDroppedStub = VULTEX_CLIENT_STUB_DROPPED;
inline const std::string kPrefix = "__9c2e61b07d5a4f38b1e04c7d2a96f5e3_vultex_v3_";

template <class F>
F stubFunction(void* handle, const char* name) {
    void* found = dlsym(handle, name);
    if (!found) throw std::runtime_error(std::string("stub has no ") + name);
    return reinterpret_cast<F>(found);
}

// The test's own reference to the stub: its controls and counts. While it is held the library
// stays loaded, so the stub's state is shared with the layer's instance.
struct Stub {
    void* handle = dlopen(kStub, RTLD_NOW | RTLD_LOCAL);
    Stub() {
        if (!handle) throw std::runtime_error(dlerror());
        fn<void (*)()>("stub_reset")();
    }
    ~Stub() { dlclose(handle); }
    template <class F>
    F fn(const char* name) const {
        return stubFunction<F>(handle, name);
    }
    int liveObjects() const { return fn<int (*)()>("stub_liveObjects")(); }
    int freedErrors() const { return fn<int (*)()>("stub_freedErrors")(); }
    int captureCalls() const { return fn<int (*)()>("stub_captureCalls")(); }
    int estimateCalls() const { return fn<int (*)()>("stub_estimateCalls")(); }
    std::string text(const char* name) const { return fn<const char* (*)()>(name)(); }
    void failNext(const char* function, int32_t code, const char* text) const {
        fn<void (*)(const char*, int32_t, const char*)>("stub_failNext")(function, code, text);
    }
};

inline bool loaded(const char* path) {
    void* handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (handle) dlclose(handle);
    return handle != nullptr;
}

template <class Call>
murn::Error errorOf(Call call) {
    try {
        call();
    } catch (const murn::Error& error) {
        return error;
    }
    ADD_FAILURE() << "no murn::Error";
    return murn::Error(0, "");
}

}  // namespace test_support
