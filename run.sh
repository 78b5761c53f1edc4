#!/usr/bin/env bash
# Builds the updater, lays out a demo TerraQuill installation, starts a demo update server on
# 127.0.0.1 and starts the updater from the demo installation against it.
# With a display the updater window opens and everything ends when you close it. Without one
# the updater runs on a virtual display, a screenshot of its window is saved once the manifest
# is shown, and the updater is then closed cleanly.
set -euo pipefail
cd "$(dirname "$0")"
root=$(pwd)

tools/install-deps.sh demo
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --parallel "$(nproc)" --target tqcn-updater tqcn-demo-server

demo="$root/demo-run"
demo/make-demo.sh build "$demo"

log="$demo/server.log"
build/tqcn-demo-server "$demo/server" > "$demo/server.port" 2> "$log" &
server=$!
updater=
cleanup() {
    [ -n "$updater" ] && kill "$updater" 2>/dev/null || true
    kill "$server" 2>/dev/null || true
}
trap cleanup EXIT
for _ in $(seq 50); do
    [ -s "$demo/server.port" ] && break
    sleep 0.1
done
port=$(head -n1 "$demo/server.port")
export TQCN_UPDATE_URL="http://127.0.0.1:$port"
echo "demo update server: $TQCN_UPDATE_URL (requests are logged to $log)"

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
    echo "starting the updater; close its window to end the demo"
    "$demo/install/tqcn-updater"
else
    shot="$demo/screenshot.png"
    echo "no display: running the updater on a virtual display"
    xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
        set -u
        "$1/install/tqcn-updater" &
        pid=$!
        # Wait for the manifest request, then for the probe and the labels to settle.
        for _ in $(seq 100); do grep -q "GET /tq.ini" "$2" && break; sleep 0.1; done
        sleep 3
        import -window root -crop 500x414+262+177 "$3"
        kill -TERM "$pid"
        wait "$pid"
    ' _ "$demo" "$log" "$shot"
    echo "screenshot of the main window: $shot"
fi

if [ -e "$demo/install/tqcn/tq.ini" ]; then
    echo "the updater left tqcn/tq.ini behind" >&2
    exit 1
fi
echo "updater closed; its temporary files are gone"
