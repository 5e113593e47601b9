#!/usr/bin/env bash
# A process whose command line holds line breaks is listed on one line, breaks shown escaped,
# and every line of the list names its kind.
set -euo pipefail
leftovers=$1
mark=$(mktemp -u /tmp/tandrel-leftovers-XXXXXX)
python3 -c "$(printf 'import time\ntime.sleep(600)  # %s' "$mark")" &
pid=$!
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true' EXIT
# Listed once the process runs the program whose command line it is.
for _ in $(seq 600); do
  grep -qF "$mark" "/proc/$pid/cmdline" 2>/dev/null && break
  sleep 0.1
done
grep -qF "$mark" "/proc/$pid/cmdline" || { echo "the test's process did not start" >&2; exit 1; }
list=$("$leftovers")
mine=$(printf '%s\n' "$list" | grep -F "$mark" || true)
# The interpreter's path is whatever python3 resolves to.
tail=$(printf -- '-c import time\\ntime.sleep(600)  # %s' "$mark")
case "$mine" in
"process"$'\t'"$pid "*" $tail") ;;
*)
  printf 'expected one line: process<TAB>%s ... %s\ngot:\n%s\n' "$pid" "$tail" "$mine" >&2
  exit 1 ;;
esac
if stray=$(printf '%s\n' "$list" | grep -Ev $'^(process|namespace|interface|cgroup|file)\t'); then
  printf 'lines of no kind:\n%s\n' "$stray" >&2
  exit 1
fi
echo "leftovers: one line for the process"
exit 0
