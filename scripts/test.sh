#!/usr/bin/env bash
# Sets up the machine, then builds and runs every test: a Release build (which also builds
# the benchmarks), an AddressSanitizer + UndefinedBehaviorSanitizer build (clang), and a
# ThreadSanitizer build that runs the threaded tests (suites named *Threaded*). The
# AddressSanitizer build also builds the fuzz targets and replays their seeds.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

eval "$(bash scripts/fetch_test_data.sh)"
# Tests whose fetched data is missing fail here instead of skipping.
export VULTEX_REQUIRE_TEST_DATA=1

jobs=$(nproc)
shared=${VULTEX_SHARED_DIR:-$(pwd)/../shared}
[ -d "$shared" ] || { echo "shared data not found at $shared (set VULTEX_SHARED_DIR)"; exit 1; }

# ccache, when the machine has it, keeps compiled objects between runs.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
fi

# Eight GoogleTest suites share a test process (cmake/SuiteTests.cmake): a process start
# costs about a second under the sanitizers.
# Each stage ends with its time: elapsed, and the processor time of its processes. CTest runs
# as many tests at once as the machine has cores, or test_jobs when it is set.
run_build() {  # name, build target, ctest filter, ctest exclusion, cmake options...
  local name=$1 target=$2 filter=$3 exclude=$4; shift 4
  local dir=build/$name
  echo "=== $name build"
  local TIMEFORMAT="=== $name build: %0R s (processor: %0U s user, %0S s system)"
  time {
    cmake -S . -B "$dir" -G Ninja -DVULTEX_SHARED_DIR="$shared" -DVULTEX_TEST_BATCH=8 "${launcher[@]}" "$@" >/dev/null
    cmake --build "$dir" -j "$jobs" --target "$target"
  }
  TIMEFORMAT="=== $name tests: %0R s (processor: %0U s user, %0S s system)"
  time (cd "$dir" && ctest --output-on-failure -j "${test_jobs:-$jobs}" ${filter:+-R "$filter"} ${exclude:+-E "$exclude"})
}

start=$(date +%s)
# The Release build's video cases play their clips at the clips' rate: each holds a test slot
# for its clip's length, and its video worker spends whatever processor time is free on running
# its detector more often. Two tests a core let the tests bound by processor time run beside
# them (on two cores the stage took 645 s with one test a core and 560 s with two).
test_jobs=$((2 * jobs)) run_build release all "" "" -DCMAKE_BUILD_TYPE=Release
# Sanitizer builds: -O1 with line tables compiles about twice as fast as -O2 -g. The ASan+UBSan
# build uses clang, which compiles that instrumentation about twice as fast as GCC; the TSan build
# stays with GCC, whose reports see through OpenCV's TBB workers (tests/tsan.supp).
sanitizer_flags=(-DCMAKE_BUILD_TYPE=None "-DCMAKE_CXX_FLAGS=-O1 -g1" "-DCMAKE_C_FLAGS=-O1 -g1" -DVULTEX_BUILD_BENCHMARKS=OFF)
clang=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
# The long video and data suites (names ending in "Video" or "Long") and the suites that grade
# many real photos for accuracy (ending in "Photos") run in the Release build only: the sanitizer
# builds run the same code in their areas' other suites.
long_suites='(Video|Long|Photos)(\.|$)'
# Both take the Release build's model set instead of building and running the tools (the model
# set tool's tests still run under AddressSanitizer).
models=(-DVULTEX_MODEL_SET_FROM="$(pwd)/build/release/share/vultex/models")
run_build asan all "" "$long_suites" -DVULTEX_SANITIZE=address -DVULTEX_BUILD_FUZZERS=ON "${clang[@]}" "${sanitizer_flags[@]}" \
  "${models[@]}"
export TSAN_OPTIONS="suppressions=$(pwd)/tests/tsan.supp ${TSAN_OPTIONS:-}"
run_build tsan unit_tests "Threaded" "$long_suites" -DVULTEX_SANITIZE=thread "${sanitizer_flags[@]}" "${models[@]}"
echo "all builds passed in $(( $(date +%s) - start )) s"
