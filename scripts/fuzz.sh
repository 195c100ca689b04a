#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, ASan and UBSan (build/fuzz) and runs each for a
# given time on its corpus (seeded by tests/fuzz/seeds.sh), one after another.
#   scripts/fuzz.sh [SECONDS] [TARGET ...]     (default 60 s, every target)
# Per target: build/fuzz/corpus/TARGET (kept between runs), crash inputs in
# build/fuzz/artifacts/TARGET/, the log in build/fuzz/logs/TARGET.log; a summary line each.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(onnx_session config_text yuv_nv21 raw_sample tflite_model network_file binary_readers
  exif image_decode context_json ndarray templates camera_parameters model_container)
dir=build/fuzz
shared=${VULTEX_SHARED_DIR:-$(pwd)/../shared}
export VULTEX_SHARED_DIR=$shared

cmake -S . -B "$dir" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVULTEX_LIBFUZZER=ON \
  -DVULTEX_SANITIZE=address -DCMAKE_BUILD_TYPE=None "-DCMAKE_CXX_FLAGS=-O1 -g" "-DCMAKE_C_FLAGS=-O1 -g" \
  -DVULTEX_BUILD_TESTS=OFF -DVULTEX_BUILD_BENCHMARKS=OFF -DVULTEX_BUILD_MODELS=OFF \
  -DVULTEX_SHARED_DIR="$shared" >/dev/null
cmake --build "$dir" --target $(printf 'fuzz_%s ' "${targets[@]}")

for t in "${targets[@]}"; do
  corpus=$dir/corpus/$t artifacts=$dir/artifacts/$t/ log=$dir/logs/$t.log
  mkdir -p "$corpus" "$artifacts" "$dir/logs"
  [ -n "$(ls -A "$corpus")" ] || bash tests/fuzz/seeds.sh "$t" "$dir/fuzz" "$corpus"
  set +e
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:allocator_may_return_null=1} "$dir/fuzz/fuzz_$t" "$corpus" -max_total_time="$seconds" \
    -timeout=120 -rss_limit_mb=4096 -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$artifacts" >"$log" 2>&1
  status=$?
  set -e
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
  echo "$t: exit $status, $runs executions, $(ls "$artifacts" | wc -l) crash inputs ($log)"
done
