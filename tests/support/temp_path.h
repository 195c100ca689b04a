#pragma once
// A path in the tests' temporary folder that no other process uses (tests of one executable
// run as separate processes under ctest -j, and other builds may run the same tests): the
// process id and a per-process count come before the name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace test_support {

inline std::string uniqueTempPath(const std::string& name) {
    static std::atomic<int> counter{0};
    return ::testing::TempDir() + std::to_string(getpid()) + "_" + std::to_string(++counter) + "_" + name;
}

}  // namespace test_support
