#!/usr/bin/env bash
# A process whose command line holds line breaks is listed on one line, breaks shown escaped,
# and every line of the list names its kind. So are namespaces and files whose names hold line
# breaks, tabs, escape characters or backslashes: each on one line, escaped.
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

# The names are made in a mount namespace of the test's own, on folders that go with it however
# the test ends. The script is opened first and the test leaves its folder: the checkout may be
# in /tmp.
if [ "$(id -u)" = 0 ]; then share=(unshare --mount --propagation private); else share=(unshare --map-root-user --mount); fi
if ! "${share[@]}" true 2>/dev/null; then
  echo "leftovers: no mount namespace for the names here: skipped"
  exit 0
fi
list=$("${share[@]}" bash -euc '
  exec 3<"$1"
  cd /
  mount -t tmpfs tandrel-leftovers /tmp
  mount -t tmpfs tandrel-leftovers /run
  mkdir /run/netns
  touch /tmp/a$'"'\nb'"' /tmp/c$'"'\e'"'[31md /tmp/e$'"'\t'"'f '"'/tmp/g\\nh'"' /run/netns/i$'"'\nj'"'
  bash /dev/fd/3' names "$leftovers")
expected=$(printf '%s\n' $'file\t/tmp/a\\nb' $'file\t/tmp/c\\x1b[31md' $'file\t/tmp/e\\tf' $'file\t/tmp/g\\\\nh' \
  $'namespace\ti\\nj' | LC_ALL=C sort)
got=$(printf '%s\n' "$list" | grep -E $'^(file|namespace)\t' | grep -Ev $'^file\t/(run/tandrel|dev/shm)/' | LC_ALL=C sort)
if [ "$got" != "$expected" ]; then
  printf 'expected:\n%s\ngot:\n%s\n' "$expected" "$got" >&2
  exit 1
fi
echo "leftovers: one escaped line for each namespace and file"
exit 0
