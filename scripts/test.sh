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

run_build() {  # name, ctest filter, cmake options...
  local name=$1 filter=$2; shift 2
  local dir=build/$name
  echo "=== $name build"
  cmake -S . -B "$dir" -G Ninja -DVULTEX_SHARED_DIR="$shared" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" ${filter:+-R "$filter"})
}

start=$(date +%s)
run_build release "" -DCMAKE_BUILD_TYPE=Release
run_build asan "" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVULTEX_SANITIZE=address -DVULTEX_BUILD_BENCHMARKS=OFF
run_build tsan "Threaded" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVULTEX_SANITIZE=thread -DVULTEX_BUILD_BENCHMARKS=OFF
echo "all builds passed in $(( $(date +%s) - start )) s"
