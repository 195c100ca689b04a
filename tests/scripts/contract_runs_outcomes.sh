#!/usr/bin/env bash
# scripts/contract_runs.sh on a stand-in client whose rows end each way a cell can: the line each
# cell gets (its outcome named as the script names it), the counts of a cell run as several
# processes, one column alone, and the script's status (1 while a cell is not ok).
set -euo pipefail
script=$(cd "$(dirname "$0")/../../scripts" && pwd)/contract_runs.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/prefix/lib" "$work/shared/data/photos" "$work/quality-tree"
touch "$work/prefix/lib/libvultex.so" "$work/shared/data/photos/portrait.jpg"
# The stand-in: "list" lists its cells; a run of one cell (its 6th and 7th arguments) ends as the
# row's name says; "alternates" crashes on every other run.
cat >"$work/client" <<'EOF'
#!/usr/bin/env bash
if [ "$1" = list ]; then
  for row in passes fails aborts hangs alarmed lacks alternates; do printf 'one\t%s\tcheck\n' "$row"; done
  printf 'one\tskipped\tleft out: no such call\ntwo\tpasses\tcheck\n'
  exit 0
fi
column=$6 row=$7
case $row in
  passes) echo "$column, $row: ok";;
  fails) echo "$column, $row: FAILED"; exit 1;;
  aborts) kill -ABRT $$;;
  hangs) exec sleep 60;;
  alarmed) kill -ALRM $$;;
  lacks) echo "missing export Thing_call" >&2; exit 1;;
  alternates)
    echo >>"$(dirname "$0")/alternations"
    if [ $(($(wc -l <"$(dirname "$0")/alternations") % 2)) -eq 0 ]; then kill -SEGV $$; fi
    echo "$column, $row: ok";;
esac
EOF
chmod +x "$work/client"
export VULTEX_SHARED_DIR=$work/shared
failures=0
expect() {  # what, wanted, got
  if [ "$2" != "$3" ]; then
    printf '%s: wanted\n%s\ngot\n%s\n' "$1" "$2" "$3"
    failures=$((failures + 1))
  fi
}

status=0
got=$("$script" --timeout 2 "$work/prefix" "$work/client" 1 one | cut -f1-3) || status=$?
expect "one column" "$(printf '%s\n' "one	passes	ok" "one	fails	failed" "one	aborts	crashed (SIGABRT)" \
  "one	hangs	hung" "one	alarmed	hung" "one	lacks	missing export Thing_call" "one	alternates	ok" \
  "one	skipped	left out: no such call")" "$got"
expect "its status" 1 "$status"

got=$("$script" --runs 4 "$work/prefix" "$work/client" 1 one alternates | cut -f3 | tr ',' '\n' | sed 's/^ //' | sort) ||
  true
expect "four runs" "$(printf '%s\n' "crashed (SIGSEGV) 2 of 4" "ok 2 of 4")" "$got"

status=0
got=$("$script" "$work/prefix" "$work/client" 1 two | cut -f1-3) || status=$?
expect "another column" "two	passes	ok" "$got"
expect "its status" 0 "$status"
[ "$failures" -eq 0 ] || { echo "$failures checks failed"; exit 1; }
echo "contract_runs.sh names every outcome"
