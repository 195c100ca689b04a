#!/usr/bin/env bash
# Sets up the machine, builds and installs the library into ./install (or $1), then runs
# the example client against the installed tree.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

prefix=$(realpath -m "${1:-install}")
cmake -S . -B build/main -G Ninja -DCMAKE_BUILD_TYPE=Release -DVULTEX_BUILD_TESTS=OFF -DVULTEX_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build/main -j "$(nproc)"
cmake --install build/main --prefix "$prefix" >/dev/null

cc -std=c99 -Wall -I"$prefix/include" examples/version.c -o build/main/version_example -ldl
build/main/version_example "$prefix"
