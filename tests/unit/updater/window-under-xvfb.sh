#!/bin/sh
# Starts the updater on a virtual X server for each kind of device it names, checks what its
# update window shows (title and buttons, as the window reports its mapped widgets), then
# closes the window as a window manager would and expects the updater to exit with 0.
# Usage: window-under-xvfb.sh <VelkorUpdater> <xclose>
set -eu
updater=$1
xclose=$2

command -v Xvfb >/dev/null || { echo "SKIP: Xvfb is not installed"; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/updater-xvfb-XXXXXX")
server=
# The server ends before the test does, removing its own files as it goes, and the test waits for
# that: one killed mid-way would leave its lock and socket behind.
stop_server() {
    [ -n "$server" ] || return 0
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
    server=
    # Another server may take that number from now on: the sweep must leave its files alone.
    [ -z "${TANDREL_SWEEP_RECORD:-}" ] || : >"$TANDREL_SWEEP_RECORD"
}
trap 'stop_server; rm -rf "$work"' EXIT
trap 'exit 143' TERM HUP INT
# The server writes the number of a free display once it takes connections; nothing when it
# cannot start.
mkfifo "$work/ready"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/ready" 2>"$work/xvfb.log" &
server=$!
display=
read -r display <"$work/ready" || true
if [ -z "$display" ]; then
    echo "SKIP: no X server can be started:"
    cat "$work/xvfb.log"
    exit 77
fi
# Killed, the test leaves its server to the sweep of tandrel-swept, which ends it with the rest
# of the test, and then its files.
if [ -n "${TANDREL_SWEEP_RECORD:-}" ]; then
    printf 'dir /tmp/.X%s-lock\ndir /tmp/.X11-unix/X%s\n' "$display" "$display" >>"$TANDREL_SWEEP_RECORD"
fi

cat > "$work/catalog.json" <<'JSON'
{"products": [{"tags": ["DEVICESUPPORT", "board-id:0x05:chip-id:0x8015"]}]}
JSON
# name|title the window must show
cat > "$work/kinds" <<'KINDS'
Talvo|A software update is required to connect to your Talvo.
Slatel|A software update is required to connect to your Slatel.
Wristel|A software update is required to connect to your Wristel.
Screel|A software update is required to connect to your Screel.
Sonarel|A software update is required to connect to your Roomel.
Musel|A software update is required to connect to your Musel touch.
Lab Unit|A software update is required to connect to Lab Unit.
KINDS

export UPDATER="$updater" XCLOSE="$xclose" WORK="$work" DISPLAY=":$display"
export TANDREL_SIM_UPDATE_CATALOG="$work/catalog.json"
status=0
sh -eu -c '
    failed=0
    while IFS="|" read -r name title; do
        run="$WORK/$(echo "$name" | tr -c "a-zA-Z0-9\n" _)"
        mkdir -p "$run/xdg" "$run/home"
        chmod 700 "$run/xdg"
        printf "[{\"boardID\": 5, \"chipID\": 32789, \"name\": \"%s\", \"productString\": \"Talvo10,1\", \"state\": 2, \"needsUpdate\": true}]\n" "$name" > "$run/devices.json"
        printf "window Device Support Update\nlabel %s\nlabel The update installs the software this computer needs to work with the device.\nbutton Help\nbutton Not Now\nbutton Update Now\n" "$title" > "$run/expected"
        XDG_RUNTIME_DIR="$run/xdg" HOME="$run/home" XDG_CONFIG_HOME="$run/home/.config" \
            TANDREL_SIM_RESTORABLE_DEVICES="$run/devices.json" TANDREL_UPDATER_SHOWN_REPORT="$run/shown" \
            "$UPDATER" & pid=$!
        tries=0
        until [ -s "$run/shown" ]; do
            kill -0 $pid 2>/dev/null || { echo "$name: updater exited early"; failed=1; break; }
            tries=$((tries + 1))
            # Bounds only a hang: a window comes slowly on a loaded machine.
            [ $tries -lt 3000 ] || { echo "$name: no update window after 300 s"; kill $pid; failed=1; break; }
            sleep 0.1
        done
        [ -s "$run/shown" ] || continue
        if ! cmp -s "$run/expected" "$run/shown"; then
            echo "$name: the window shows something else:"; diff "$run/expected" "$run/shown" || true
            failed=1
        fi
        # Closing the window declines the update: the updater ends with 0.
        "$XCLOSE" "Device Support Update" || { echo "$name: no window to close"; failed=1; }
        tries=0
        while kill -0 $pid 2>/dev/null; do
            tries=$((tries + 1))
            if [ $tries -ge 1200 ]; then echo "$name: still running 120 s after its window was closed"; kill $pid; failed=1; break; fi
            sleep 0.1
        done
        status=0
        wait $pid || status=$?
        [ $status -eq 0 ] || { echo "$name: exit status $status after closing"; failed=1; }
        echo "$name: checked"
    done < "$WORK/kinds"
    exit $failed
' || status=$?
exit "$status"
