#!/usr/bin/env bash
# Sets up the machine, then builds and runs every test: a Release build (which also builds
# the benchmarks), an AddressSanitizer + UndefinedBehaviorSanitizer build, and a
# ThreadSanitizer build that runs the threaded tests (suites named *Threaded*); last it
# builds the fuzz targets.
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

run_build() {  # name, build target, ctest filter, ctest exclusion, cmake options...
  local name=$1 target=$2 filter=$3 exclude=$4; shift 4
  local dir=build/$name
  echo "=== $name build"
  cmake -S . -B "$dir" -G Ninja -DVULTEX_SHARED_DIR="$shared" "${launcher[@]}" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" --target "$target"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" ${filter:+-R "$filter"} ${exclude:+-E "$exclude"})
}

start=$(date +%s)
run_build release all "" "" -DCMAKE_BUILD_TYPE=Release
# Sanitizer builds: -O1 with line tables compiles about twice as fast as -O2 -g.
sanitizer_flags=(-DCMAKE_BUILD_TYPE=None "-DCMAKE_CXX_FLAGS=-O1 -g1" "-DCMAKE_C_FLAGS=-O1 -g1" -DVULTEX_BUILD_BENCHMARKS=OFF)
# The long video and data suites (names ending in "Video" or "Long") run in the Release build only.
long_suites='(Video|Long)(\.|$)'
run_build asan all "" "$long_suites" -DVULTEX_SANITIZE=address "${sanitizer_flags[@]}"
export TSAN_OPTIONS="suppressions=$(pwd)/tests/tsan.supp ${TSAN_OPTIONS:-}"
run_build tsan unit_tests "Threaded" "$long_suites" -DVULTEX_SANITIZE=thread "${sanitizer_flags[@]}"
# The fuzz targets are built (not run) so that they keep compiling: clang, only the targets
# and the areas they link, without optimisation (scripts/fuzz.sh runs them).
echo "=== fuzz targets build"
cmake -S . -B build/fuzz-ci -G Ninja -DVULTEX_SHARED_DIR="$shared" "${launcher[@]}" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVULTEX_BUILD_FUZZERS=ON -DCMAKE_BUILD_TYPE=None "-DCMAKE_CXX_FLAGS=-O0 -g0" "-DCMAKE_C_FLAGS=-O0 -g0" \
  -DVULTEX_BUILD_TESTS=OFF -DVULTEX_BUILD_BENCHMARKS=OFF -DVULTEX_BUILD_MODELS=OFF >/dev/null
cmake --build build/fuzz-ci -j "$jobs" --target fuzzers
echo "all builds passed in $(( $(date +%s) - start )) s"
