#pragma once
// A benchmark's own iteration count, shortest time and repetitions, as its registration asks for
// them. The test that runs every benchmark once (tests/cmake/benchmarks_run_once.cmake) sets
// VULTEX_BENCHMARK_ONCE: each benchmark then runs one iteration, once, on its smallest work, to
// show that it still runs.
#include <cstdint>
#include <cstdlib>

namespace bench_once {

inline bool asked() { return std::getenv("VULTEX_BENCHMARK_ONCE") != nullptr; }
inline std::int64_t iterations(std::int64_t count) { return asked() ? 1 : count; }
inline double minTime(double seconds) { return asked() ? 1e-9 : seconds; }
inline int repetitions(int count) { return asked() ? 1 : count; }
// A size of the work: `small` when run once.
inline std::int64_t size(std::int64_t full, std::int64_t small) { return asked() ? small : full; }

}  // namespace bench_once
