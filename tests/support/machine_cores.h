#pragma once
// The machine's cores as the engines count them: their thread pools ask for no more threads than
// this, so a test that asks for more gets this many.
#include <algorithm>
#include <thread>

namespace test_support {

inline int machineCores() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

}  // namespace test_support
