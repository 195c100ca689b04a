#pragma once
// A path in the tests' temporary folder that no other process uses, now or earlier: tests of one
// executable run as separate processes under ctest -j, other builds run the same tests, and the
// folder keeps what earlier runs left under process ids that come round again. The process id,
// a random token drawn once per process and a per-process count come before the name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <string>

namespace test_support {

inline std::string uniqueTempPath(const std::string& name) {
    static const std::string token = [] {
        std::random_device source;
        char text[17];
        std::snprintf(text, sizeof text, "%08x%08x", static_cast<unsigned>(source()), static_cast<unsigned>(source()));
        return std::string(text);
    }();
    static std::atomic<int> counter{0};
    // The id is read on every call: a forked child keeps the token and the count.
    return ::testing::TempDir() + std::to_string(getpid()) + "_" + token + "_" + std::to_string(++counter) + "_" + name;
}

}  // namespace test_support
