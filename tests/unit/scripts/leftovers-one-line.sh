#!/usr/bin/env bash
# A process whose command line holds line breaks is listed on one line, breaks shown escaped,
# and every line of the list names its kind.
set -euo pipefail
leftovers=$1
mark=$(mktemp -u /tmp/tandrel-leftovers-XXXXXX)
# It says so once it runs the program whose command line it is (python3 may be a wrapper that
# execs the interpreter).
coproc program { exec python3 -c "$(printf 'import time\nprint("ready", flush=True)\ntime.sleep(600)  # %s' "$mark")"; }
pid=$program_PID
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true' EXIT
read -r -t 120 ready <&"${program[0]}" && [ "$ready" = ready ] || { echo "the test's process did not start" >&2; exit 1; }
list=$("$leftovers")
mine=$(printf '%s\n' "$list" | grep -F "$mark" || true)
# The interpreter's path is whatever python3 resolves to.
tail=$(printf -- '-c import time\\nprint("ready", flush=True)\\ntime.sleep(600)  # %s' "$mark")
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
