#!/usr/bin/env bash
# Runs every cell of the contract suite (tests/c_client/contracts_client.c) as a process of its
# own against an installed library, and prints a line per cell: column, row, outcome, seconds
# (tab-separated). The outcome is ok, failed, crashed (the signal), hung (past the time bound, or
# ended by the client's own alarm), missing export (the library lacks a function the client
# calls), or "left out: " and why for a cell the table leaves out. Exits with 1 while a cell is
# not ok.
#   scripts/contract_runs.sh [--runs R] [--timeout S] [--quality DIR] [--logs DIR]
#                            PREFIX CLIENT N [COLUMN [ROW]]
# PREFIX: an installation (its lib/libvultex.so is run); CLIENT: the built contracts_client; N: the
# rounds each process runs; COLUMN, ROW: only that contract, only that row of it. --runs R runs
# each cell as R processes and counts each outcome ("crashed (SIGSEGV) 9 of 20"); --timeout S
# bounds each process (by default 150 s + 30 s a round, past the client's own alarm); --quality
# DIR is the face-quality fixture's folder (by default the one the CTest makes beside the client:
# quality-tree); --logs DIR keeps the output of every run that was not ok. The portrait is
# $VULTEX_SHARED_DIR/data/photos/portrait.jpg.
# For example, in the Release build folder once its tests have made the contract tree (contract-tree):
#   ../../scripts/contract_runs.sh tests/c_client/contract-tree tests/c_client/contracts_client 20
#   ../../scripts/contract_runs.sh --runs 20 tests/c_client/contract-tree tests/c_client/contracts_client 1 shared-index
set -euo pipefail
usage="usage: $0 [--runs R] [--timeout S] [--quality DIR] [--logs DIR] PREFIX CLIENT N [COLUMN [ROW]]"
runs=1 bound= quality= logs=
while [[ ${1:-} == --* ]]; do
  [ $# -ge 2 ] || { echo "$usage" >&2; exit 2; }
  case $1 in
    --runs) runs=$2;;
    --timeout) bound=$2;;
    --quality) quality=$2;;
    --logs) logs=$2;;
    *) echo "$usage" >&2; exit 2;;
  esac
  shift 2
done
[ $# -ge 3 ] && [ $# -le 5 ] || { echo "$usage" >&2; exit 2; }
prefix=$1 client=$2 rounds=$3 only_column=${4:-} only_row=${5:-}
[[ $runs =~ ^[1-9][0-9]*$ && $rounds =~ ^[1-9][0-9]*$ ]] || { echo "R and N are counts: $usage" >&2; exit 2; }
bound=${bound:-$((150 + 30 * rounds))}
quality=${quality:-$(dirname "$client")/quality-tree}
portrait=${VULTEX_SHARED_DIR:?VULTEX_SHARED_DIR names the shared data folder}/data/photos/portrait.jpg
for needed in "$prefix/lib/libvultex.so" "$client" "$portrait" "$quality"; do
  [ -e "$needed" ] || { echo "not found: $needed" >&2; exit 2; }
done
[ -z "$logs" ] || mkdir -p "$logs"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ulimit -c 0  # a crash is counted, not dumped

# One process on one cell: its outcome on stdout, its output in $work/out.
run_cell() {
  local column=$1 row=$2 status=0 started=$EPOCHREALTIME
  timeout -k 10 "$bound" "$client" "$prefix/lib/libvultex.so" "$prefix" "$portrait" "$quality" "$rounds" \
    "$column" "$row" </dev/null >"$work/out" 2>&1 || status=$?
  local seconds=$(((${EPOCHREALTIME/./} - ${started/./}) / 1000000))
  if [ "$status" -eq 124 ] || { [ "$status" -eq 137 ] && [ "$seconds" -ge "$bound" ]; }; then
    echo "hung"
  elif [ "$status" -gt 128 ]; then
    local signal=SIG$(kill -l "$((status - 128))")
    if [ "$signal" = SIGALRM ]; then echo "hung"; else echo "crashed ($signal)"; fi
  elif grep -q "^missing export" "$work/out"; then
    grep -m1 "^missing export" "$work/out"
  elif [ "$status" -eq 0 ] && grep -qxF "$column, $row: ok" "$work/out"; then
    echo "ok"
  else
    echo "failed"
  fi
}

status=0
cells=$("$client" list) || { echo "$client list: failed" >&2; exit 1; }
while IFS=$'\t' read -r column row how; do
  [ -z "$only_column" ] || [ "$column" = "$only_column" ] || continue
  [ -z "$only_row" ] || [ "$row" = "$only_row" ] || continue
  if [ "$how" != check ]; then
    printf '%s\t%s\t%s\t-\n' "$column" "$row" "$how"
    continue
  fi
  declare -A counts=()
  started=$EPOCHREALTIME
  for ((run = 1; run <= runs; run++)); do
    outcome=$(run_cell "$column" "$row")
    counts[$outcome]=$((${counts[$outcome]:-0} + 1))
    if [ "$outcome" != ok ] && [ -n "$logs" ]; then
      cp "$work/out" "$logs/${column}.${row// /_}.$run.log"
    fi
  done
  elapsed=$(((${EPOCHREALTIME/./} - ${started/./}) / 1000))
  if [ "$runs" -eq 1 ]; then
    summary=${!counts[*]}
  else
    summary=
    for outcome in "${!counts[@]}"; do summary+="${summary:+, }$outcome ${counts[$outcome]} of $runs"; done
  fi
  [ "${counts[ok]:-0}" -eq "$runs" ] || status=1
  printf '%s\t%s\t%s\t%d.%d s\n' "$column" "$row" "$summary" $((elapsed / 1000)) $((elapsed % 1000 / 100))
  unset counts
done <<<"$cells"
exit "$status"
