#!/usr/bin/env bash
# From outside, as a person would: on a virtual display, the real updater in a demo installation
# whose manifest server takes connections and never answers. A few seconds in (the manifest fetch
# running and stalled), a real X click on "赞助我们"; the time until the sponsor dialog's window is
# mapped (seen by xev on the root window, as it happens) is the window's answer time. Three runs,
# each with a fresh updater. With a server that answers at once, the same click takes the same
# time: what is measured is the dialog's making and mapping, not a wait for the network.
# Usage: bench/click-latency.sh <build folder> [manifest server base URL instead of the stalled one]
# (needs xvfb-run, xdotool, xev, python3, bsdtar)
set -euo pipefail
build=$(realpath "$1")
here=$(dirname "$(realpath "$0")")
work=$(mktemp -d)
server_pid=
cleanup() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
"$here/../demo/make-demo.sh" "$build" "$work/demo" > /dev/null

# The stalled manifest server: accepts, reads nothing, answers nothing.
python3 - "$work/port" <<'PY' &
import socket, sys
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(16)
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(s.getsockname()[1]))
import os
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
held = []
while True:
    held.append(s.accept()[0])
PY
server_pid=$!
while [ ! -s "$work/port" ]; do sleep 0.05; done
export TQCN_UPDATE_URL="${2:-http://127.0.0.1:$(cat "$work/port")}"
export UPDATER="$work/demo/install/tqcn-updater"

xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
    set -euo pipefail
    for run in 1 2 3; do
        "$UPDATER" > /dev/null 2>&1 &
        pid=$!
        wid=$(xdotool search --sync --name "^TerraQuill汉化更新程序" | head -1)
        sleep 3   # the first manifest tick has come: the fetch runs and gets no answer
        # "赞助我们" (Command4): Frame2 at (0, 208), the button at (424, 24) in it, 65 x 49 px.
        xdotool mousemove --window "$wid" 456 256
        # xev reports each window mapped on the display as it happens; the reader notes the time.
        maps=$(mktemp)
        rm -f /tmp/tqcn-xev.$$ && mkfifo /tmp/tqcn-xev.$$
        stdbuf -oL xev -root -event substructure > /tmp/tqcn-xev.$$ &
        xev_pid=$!
        while read -r line; do
            case $line in MapNotify*) date +%s%N >> "$maps";; esac
        done < /tmp/tqcn-xev.$$ &
        reader_pid=$!
        sleep 0.5
        start=$(date +%s%N)
        xdotool click 1
        until [ -s "$maps" ]; do sleep 0.002; done
        end=$(head -1 "$maps")
        echo "run $run: the sponsor dialog was mapped $(( (end - start) / 1000000 )) ms after the click"
        kill "$xev_pid" "$reader_pid" 2>/dev/null || true
        rm -f "$maps" /tmp/tqcn-xev.$$
        kill -TERM "$pid"
        wait "$pid" || true
    done
'
