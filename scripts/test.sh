#!/usr/bin/env bash
# Sets up the machine, then builds and runs every test: a Release build (which also builds
# the benchmarks), an AddressSanitizer + UndefinedBehaviorSanitizer build, and a
# ThreadSanitizer build that runs the threaded tests (suites named *Threaded*).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

eval "$(bash scripts/fetch_test_data.sh)"

jobs=$(nproc)
shared=${VULTEX_SHARED_DIR:-$(pwd)/../shared}
[ -d "$shared" ] || { echo "shared data not found at $shared (set VULTEX_SHARED_DIR)"; exit 1; }

run_build() {  # name, build target, ctest filter, cmake options...
  local name=$1 target=$2 filter=$3; shift 3
  local dir=build/$name
  echo "=== $name build"
  cmake -S . -B "$dir" -G Ninja -DVULTEX_SHARED_DIR="$shared" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" --target "$target"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" ${filter:+-R "$filter"})
}

start=$(date +%s)
run_build release all "" -DCMAKE_BUILD_TYPE=Release
run_build asan all "" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVULTEX_SANITIZE=address -DVULTEX_BUILD_BENCHMARKS=OFF
export TSAN_OPTIONS="suppressions=$(pwd)/tests/tsan.supp ${TSAN_OPTIONS:-}"
run_build tsan unit_tests "Threaded" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVULTEX_SANITIZE=thread \
  -DVULTEX_BUILD_BENCHMARKS=OFF
echo "all builds passed in $(( $(date +%s) - start )) s"
