#!/usr/bin/env bash
# Fails on any dynamic symbol of the library that is not part of its C interface. Given the header,
# the committed list of its exported prototypes and a C compiler as well, fails too when the
# header's exported prototypes and the function types they take (macros expanded, the object
# interface's prefix left out, one a line) differ from the list, or when an exported symbol has no
# prototype or a prototype no symbol: a changed signature is then a decision made in the list, not
# an accident.
# Usage: check_exports.sh LIBRARY [HEADER PROTOTYPES_LIST C_COMPILER]
set -euo pipefail
lib=$1
prefix=__9c2e61b07d5a4f38b1e04c7d2a96f5e3_vultex_v3_
symbols=$(nm -D --defined-only "$lib" | awk '{print $3}')
[ -n "$symbols" ] || { echo "no exported symbols in $lib"; exit 1; }
foreign=$(grep -Ev "^(${prefix}[A-Za-z0-9_]+|QEL[A-Za-z0-9_]+|qelFreeStr)$" <<<"$symbols" || true)
if [ -n "$foreign" ]; then
  echo "symbols that are not ours:"; echo "$foreign"; exit 1
fi
echo "$(wc -l <<<"$symbols") exported symbols, all ours"
[ $# -ge 4 ] || exit 0

header=$2 list=$3 compiler=$4
prototypes=$("$compiler" -E -P -x c "$header" | tr '\n' ' ' | sed 's/;/;\n/g' | grep -E 'visibility\("default"\)|typedef [^;]*\(\*vultex_' |
  sed -E 's/__attribute__\(\(visibility\("default"\)\)\)//; s/'"$prefix"'//g; s/[[:space:]]+/ /g; s/^ //; s/ ?;$//;
          s/\( /(/g; s/ \)/)/g' | sort)
expected=$(grep -v '^#' "$list" | sort)
if [ "$prototypes" != "$expected" ]; then
  echo "the header's exported prototypes differ from $list (< header, > list):"
  diff <(echo "$prototypes") <(echo "$expected") || true
  exit 1
fi
names_of() { sed -E 's/^[^(]*[ *]([A-Za-z0-9_]+)\(.*/\1/' | sort; }
declared=$(grep -v '^typedef' <<<"$prototypes" | names_of)
exported=$(sed "s/^$prefix//" <<<"$symbols" | sort)
if [ "$declared" != "$exported" ]; then
  echo "exported symbols and the header's prototypes differ (< prototypes, > symbols):"
  diff <(echo "$declared") <(echo "$exported") || true
  exit 1
fi
echo "$(wc -l <<<"$prototypes") prototypes as committed, one for each symbol"
