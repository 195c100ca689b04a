#pragma once
// Example images and videos of Debian's opencv-doc package, found through the
// VULTEX_OPENCV_EXAMPLES environment variable (scripts/fetch_test_data.sh prints it) or the
// package's installed folder. Tests that need them skip when they are absent, or fail when
// the run requires the fetched data.
#include <cstdlib>
#include <fstream>
#include <string>

#include "support/fetched_data.h"

namespace vultex_test {

inline std::string opencvExample(const std::string& name) {
    const char* env = std::getenv("VULTEX_OPENCV_EXAMPLES");
    for (const std::string& dir : {std::string(env ? env : ""), std::string("/usr/share/doc/opencv-doc/examples/data")}) {
        if (dir.empty()) continue;
        const std::string path = dir + "/" + name;
        if (std::ifstream(path).good()) return path;
    }
    return {};
}

}  // namespace vultex_test

// Sets `var` to the example's path, or skips (fails when required) the test.
#define VULTEX_OPENCV_EXAMPLE_OR_SKIP(var, name)                                                  \
    const std::string var = ::vultex_test::opencvExample(name);                                    \
    if (var.empty()) {                                                                             \
        if (::vultex_test::fetchedDataRequired()) FAIL() << name << " of opencv-doc not found";   \
        GTEST_SKIP() << name << " of opencv-doc not found (VULTEX_OPENCV_EXAMPLES)";              \
    }
