#!/usr/bin/env bash
# Runs a command as a machine with only the cores of CPUS sees it: pinned to them, and told that
# the machine has that many (the engines size their thread pools by the machine's core count,
# which pinning alone leaves at the larger machine's).
#   scripts/few_cores.sh CPUS COMMAND [ARG...]     CPUS: a taskset list (0,1 or 2-3)
# For example, the threaded tests as a two-core CI machine runs them:
#   cd build/tsan && ../../scripts/few_cores.sh 0,1 ctest -R Threaded -j 2
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 CPUS COMMAND [ARG...]"; exit 2; }
cpus=$1; shift
count=0
for part in ${cpus//,/ }; do
  if [[ $part == *-* ]]; then count=$((count + ${part#*-} - ${part%-*} + 1)); else count=$((count + 1)); fi
done
here=$(cd "$(dirname "$0")" && pwd)
library=${TMPDIR:-/tmp}/vultex-few-cores.so
# Built into a file of its own, then renamed into place: several of these started at once each
# find either no library or a whole one, never one another is still writing (which the loader
# would skip with an error, leaving the machine's own core count).
if ! [ "$library" -nt "$here/few_cores.c" ]; then
  building=$(mktemp "$library.XXXXXX")
  cc -shared -fPIC -O2 -o "$building" "$here/few_cores.c" -ldl || { rm -f "$building"; exit 1; }
  mv -f "$building" "$library"
fi
# AddressSanitizer's runtime asks to come first among the libraries a program loads.
export ASAN_OPTIONS="verify_asan_link_order=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
VULTEX_FEW_CORES=$count LD_PRELOAD="$library${LD_PRELOAD:+:$LD_PRELOAD}" exec taskset -c "$cpus" "$@"
