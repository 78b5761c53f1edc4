#!/usr/bin/env bash
# From outside, as a person would see it: the real updater in a demo installation whose working
# folder holds what earlier runs left (tqcn/trash full, and a staging folder left by a kill during
# staging, without a journal). Times the window's mapping (xev on the root window, as it happens)
# and the trash's emptying afterwards, takes a screenshot, and checks that a link in the trash
# pointing at the game's files took nothing with it.
# Usage: bench/start-with-trash.sh <build folder> [trash files, default 5000]
# (needs xvfb-run, xev, import from imagemagick, bsdtar)
set -euo pipefail
build=$(realpath "$1")
files=${2:-5000}
here=$(dirname "$(realpath "$0")")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$here/../demo/make-demo.sh" "$build" "$work/demo" >/dev/null
install="$work/demo/install"
mkdir -p "$install/tqcn"

# fill <folder> <count>: files of 4 KiB in folders of 100, as an installation's members are.
fill() {
    python3 - "$1" "$2" <<'PY'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
block = b"m" * 4096
for i in range(count):
    folder = os.path.join(root, "data", "part%d" % (i // 100))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "member%d.txt" % i), "wb") as f:
        f.write(block)
PY
}
fill "$install/tqcn/trash/1-restore" $((files / 2))
fill "$install/tqcn/trash/2-staging" $((files - files / 2))
ln -s ../../lib "$install/tqcn/trash/1-restore/lib-link"
fill "$install/tqcn/staging" 2001
jar_before=$(sha256sum "$install/lib/TQCore.jar" | cut -d' ' -f1)
sync

export INSTALL="$install" SHOT="$build/start-with-trash.png"
export TQCN_UPDATE_URL=http://127.0.0.1:9
xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
    set -euo pipefail
    maps=$(mktemp)
    fifo=$(mktemp -u) && mkfifo "$fifo"
    stdbuf -oL xev -root -event substructure > "$fifo" &
    xev_pid=$!
    while read -r line; do
        case $line in MapNotify*) date +%s%N >> "$maps";; esac
    done < "$fifo" &
    reader_pid=$!
    sleep 0.5
    start=$(date +%s%N)
    "$INSTALL/tqcn-updater" > /dev/null 2>&1 &
    pid=$!
    until [ -s "$maps" ]; do sleep 0.002; done
    mapped=$(head -1 "$maps")
    echo "window mapped $(( (mapped - start) / 1000000 )) ms after exec"
    trash="$INSTALL/tqcn/trash"
    until [ -z "$(ls -A "$trash")" ] && [ ! -e "$INSTALL/tqcn/staging" ]; do
        sleep 0.01
        if [ $(( ($(date +%s%N) - start) / 1000000000 )) -gt 120 ]; then echo "not emptied in 120 s"; break; fi
    done
    echo "trash and staging empty $(( ($(date +%s%N) - start) / 1000000 )) ms after exec"
    import -window root "$SHOT"
    kill -TERM "$pid"
    wait "$pid" || true
    kill "$xev_pid" "$reader_pid" 2>/dev/null || true
    rm -f "$maps" "$fifo"
'
jar_after=$(sha256sum "$install/lib/TQCore.jar" | cut -d' ' -f1)
[ "$jar_before" = "$jar_after" ] && echo "lib/TQCore.jar unchanged (the link to lib/ in the trash was removed as a link)"
ls -A "$install/tqcn/trash" | sed 's/^/left in the trash: /'
grep -E "回收文件夹|暂存|staging" "$install/tqcn/updater.log" | sed 's/^/log: /' || true
echo "screenshot: $SHOT"
