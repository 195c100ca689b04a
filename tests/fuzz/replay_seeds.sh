#!/usr/bin/env bash
# Replays a fuzz target's seed corpus through its replay driver: replay_seeds.sh TARGET FUZZ_BIN_DIR
# A corpus of more than 100 seeds is replayed by 100 spread evenly over it (the ONNX node tests
# number about 900).
set -euo pipefail
target=$1 bin=$2
seeds=$(mktemp -d)
trap 'rm -rf "$seeds"' EXIT
bash "$(dirname "$0")/seeds.sh" "$target" "$bin" "$seeds"
mapfile -t all < <(ls "$seeds" | sort)
[ ${#all[@]} -gt 0 ] || { echo "no seeds for $target" >&2; exit 1; }
step=$(( (${#all[@]} + 99) / 100 ))
chosen=()
for ((i = 0; i < ${#all[@]}; i += step)); do chosen+=("$seeds/${all[i]}"); done
"$bin/fuzz_$target" "${chosen[@]}"
