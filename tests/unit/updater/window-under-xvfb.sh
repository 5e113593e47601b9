#!/bin/sh
# Starts the updater on a virtual X server with a device that needs an update, waits until
# its update window is mapped and takes a screenshot of the screen.
# Usage: window-under-xvfb.sh <VelkorUpdater> <screenshot folder>
set -eu
updater=$1
shots=$2

for tool in xvfb-run xwininfo import identify; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
if ! xvfb-run -a true >/dev/null 2>&1; then
    echo "SKIP: no X server can be started"
    exit 77
fi

work=$(mktemp -d /tmp/updater-xvfb-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/run" "$work/home" "$shots"
chmod 700 "$work/run"
cat > "$work/devices.json" <<'JSON'
[{"boardID": 5, "chipID": 32789, "name": "Talvo", "productString": "Talvo10,1", "state": 2, "needsUpdate": true}]
JSON
cat > "$work/catalog.json" <<'JSON'
{"products": [{"tags": ["DEVICESUPPORT", "board-id:0x05:chip-id:0x8015"]}]}
JSON
shot="$shots/updater-window-$$.png"

export XDG_RUNTIME_DIR="$work/run" HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config"
export TANDREL_SIM_RESTORABLE_DEVICES="$work/devices.json" TANDREL_SIM_UPDATE_CATALOG="$work/catalog.json"
export UPDATER="$updater" SHOT="$shot"
xvfb-run -a -s "-screen 0 1024x768x24" sh -c '
    "$UPDATER" & pid=$!
    # The window is ready when the X server knows it by its title and it is mapped.
    tries=0
    until xwininfo -name "Device Support Update" 2>/dev/null | grep -q "IsViewable"; do
        kill -0 $pid 2>/dev/null || { echo "updater exited early"; exit 1; }
        tries=$((tries + 1))
        [ $tries -lt 600 ] || { echo "no update window"; kill $pid; exit 1; }
        sleep 0.1
    done
    import -window root "$SHOT"
    kill $pid
    wait $pid 2>/dev/null || true
'
test -s "$shot"
size=$(identify -format "%wx%h" "$shot")
echo "screenshot $shot ($size)"
[ "$size" = "1024x768" ]
