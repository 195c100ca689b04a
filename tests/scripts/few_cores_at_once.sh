#!/usr/bin/env bash
# scripts/few_cores.sh started four times at once where its preload library is not built yet:
# every run sees the two cores it was given, and none reports a library the loader could not
# preload. getconf asks sysconf for the configured cores, which pinning alone leaves at the
# machine's count. Each round starts its runs a step apart, 40 ms more each round (0 in the
# first), so that later runs start while an earlier one is still building the library, as on a
# busy machine. Rounds: FEW_CORES_ROUNDS, 3 by default.
set -euo pipefail
script=$(cd "$(dirname "$0")/../../scripts" && pwd)/few_cores.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The first two cores this process may run on (CI may pin it to others than 0 and 1).
allowed=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)
cores=()
for part in ${allowed//,/ }; do
  for ((cpu = ${part%-*}; cpu <= ${part#*-}; cpu++)); do cores+=("$cpu"); done
done
[ "${#cores[@]}" -ge 2 ] || { echo "two cores are needed, this process may run on $allowed"; exit 1; }
pair=${cores[0]},${cores[1]}
failures=0
for round in $(seq "${FEW_CORES_ROUNDS:-3}"); do
  mkdir "$work/$round"  # a clean state: no library built
  for run in 1 2 3 4; do
    sleep "$(printf '0.%03d' $(((round - 1) * 40)))"
    TMPDIR="$work/$round" "$script" "$pair" getconf _NPROCESSORS_CONF >"$work/$round/out$run" 2>"$work/$round/err$run" &
  done
  wait
  for run in 1 2 3 4; do
    seen=$(cat "$work/$round/out$run")
    if [ "$seen" != 2 ] || [ -s "$work/$round/err$run" ]; then
      echo "round $round, run $run: saw '$seen' cores, not 2; its errors: $(cat "$work/$round/err$run")"
      failures=$((failures + 1))
    fi
  done
done
[ "$failures" -eq 0 ] || { echo "$failures runs failed"; exit 1; }
