#!/bin/sh
# Starts the updater on a virtual X server for each kind of device it names, checks what its
# update window shows (title and buttons, as the window reports its mapped widgets), then
# closes the window as a window manager would and expects the updater to exit with 0.
# Usage: window-under-xvfb.sh <VelkorUpdater> <xclose>
set -eu
updater=$1
xclose=$2

command -v xvfb-run >/dev/null || { echo "SKIP: xvfb-run is not installed"; exit 77; }
# A server stopped early in its start can leave its lock and socket behind: they go once no
# process holds that display number any more.
clear_stale() {
    [ -n "$1" ] && [ -f "/tmp/.X$1-lock" ] || return 0
    kill -0 "$(tr -d ' ' <"/tmp/.X$1-lock")" 2>/dev/null && return 0
    rm -f "/tmp/.X$1-lock" "/tmp/.X11-unix/X$1"
}
if ! probe=$(xvfb-run -a sh -c 'echo "${DISPLAY#:}"' 2>/dev/null); then
    echo "SKIP: no X server can be started"
    exit 77
fi
clear_stale "$probe"

work=$(mktemp -d "${TMPDIR:-/tmp}/updater-xvfb-XXXXXX")
trap 'rm -rf "$work"' EXIT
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

export UPDATER="$updater" XCLOSE="$xclose" WORK="$work"
export TANDREL_SIM_UPDATE_CATALOG="$work/catalog.json"
xvfb-run -a -s "-screen 0 1024x768x24" sh -eu -c '
    # The lock and socket of a killed X server stay: the sweep of tandrel-swept removes them.
    if [ -n "${TANDREL_SWEEP_RECORD:-}" ]; then
        printf "dir /tmp/.X%s-lock\ndir /tmp/.X11-unix/X%s\n" "${DISPLAY#:}" "${DISPLAY#:}" >>"$TANDREL_SWEEP_RECORD"
    fi
    echo "${DISPLAY#:}" >"$WORK/display"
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
# xvfb-run stopped its server, which removed its files: another one may use that number by now.
[ -z "${TANDREL_SWEEP_RECORD:-}" ] || : >"$TANDREL_SWEEP_RECORD"
clear_stale "$(cat "$work/display" 2>/dev/null)"
exit "${status:-0}"
