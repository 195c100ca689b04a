#!/usr/bin/env bash
# Keeps processor cores busy, to run the tests as CI may: on two cores while the machine's other
# cores are taken by other work.
#   scripts/busy.sh start CPUS   a busy loop pinned to each core of CPUS (a taskset list: 2-7)
#   scripts/busy.sh stop         ends the loops this script started
# For example: scripts/busy.sh start 2-7 && scripts/few_cores.sh 0,1 .ci/run; scripts/busy.sh stop
set -euo pipefail
pids=${TMPDIR:-/tmp}/vultex-busy.pids

case "${1:-}" in
  start)
    [ $# -eq 2 ] || { echo "usage: $0 start CPUS | stop"; exit 2; }
    for part in ${2//,/ }; do
      for ((cpu = ${part%-*}; cpu <= ${part#*-}; cpu++)); do
        taskset -c "$cpu" bash -c 'while :; do :; done' &
        echo $! >>"$pids"
      done
    done
    echo "busy loops on CPUs $2 (stop with: $0 stop)";;
  stop)
    [ -f "$pids" ] && xargs -r kill <"$pids" 2>/dev/null || true
    rm -f "$pids";;
  *)
    echo "usage: $0 start CPUS | stop"; exit 2;;
esac
