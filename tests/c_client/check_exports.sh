#!/usr/bin/env bash
# Fails on any dynamic symbol of the library that is not part of its C interface.
set -euo pipefail
lib=$1
symbols=$(nm -D --defined-only "$lib" | awk '{print $3}')
[ -n "$symbols" ] || { echo "no exported symbols in $lib"; exit 1; }
foreign=$(grep -Ev '^(__9c2e61b07d5a4f38b1e04c7d2a96f5e3_vultex_v3_[A-Za-z0-9_]+|QEL[A-Za-z0-9_]+|qelFreeStr)$' <<<"$symbols" || true)
if [ -n "$foreign" ]; then
  echo "symbols that are not ours:"; echo "$foreign"; exit 1
fi
echo "$(wc -l <<<"$symbols") exported symbols, all ours"
