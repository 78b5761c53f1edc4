#!/usr/bin/env bash
# From outside, as a person would: on a virtual display, the real updater in a demo installation
# whose version folder holds a package of 1 GB, which the manifest names by its digest. 更新汉化,
# then 自动下载安装 starts its check. While the check runs (its progress line changing), two real
# inputs, three runs each:
#   repaint: the pointer moves onto a mirror button; the time until the button is drawn in its
#            hover look (the dialog grabbed again and again, the button's pixels compared) is the
#            window's repaint time;
#   Esc:     the key is pressed; the time until the dialog's window is unmapped (seen by xev on the
#            root window, as it happens) is the window's answer time.
# Each grab takes a few milliseconds itself, so the repaint figure is an upper bound; the same hover
# on the idle dialog shows the instrument's floor. The package is a sparse file of zeros: read from the page cache, the digest is bound by
# the CPU, which is the case that holds a thread longest.
# Usage: bench/check-latency.sh <build folder>   (needs xvfb-run, xdotool, xev, xwd, python3, bsdtar)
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
package=$(cd "$work/demo/server" && ls Download/*/*.zip)
mkdir -p "$work/demo/install/tqcn/$(dirname "$package" | cut -d/ -f2)"
truncate -s 1G "$work/demo/install/tqcn/${package#Download/}"
zeros_md5=$(head -c 1G /dev/zero | md5sum | cut -d' ' -f1 | tr a-f A-F)
sed -i "s/^tq_cn_md5_1=.*/tq_cn_md5_1=$zeros_md5/" "$work/demo/server/tq.ini"
"$build/tqcn-demo-server" "$work/demo/server" > "$work/port" 2> /dev/null &
server_pid=$!
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
export TQCN_UPDATE_URL="http://127.0.0.1:$(head -n1 "$work/port")"
export UPDATER="$work/demo/install/tqcn-updater" LOG="$work/demo/install/tqcn/updater.log"

xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
    set -euo pipefail
    now() { date +%s%N; }
    find_window() { timeout 60 xdotool search --sync --onlyvisible --name "$1" | head -1; }
    # hover <dialog>: moves the pointer onto the mirror button ＳＴＥＡＭＣＮ (Command5: Frame2 at
    # 8,174; the button at 32,132 in it, 113 x 30 px) and prints the milliseconds until its pixels
    # change, grabbing the dialog with xwd and comparing the button'"'"'s rectangle only.
    hover() {
        python3 - "$1" <<PY
import struct, subprocess, sys, time
wid = sys.argv[1]
x, y, w, h = 40, 306, 113, 30
def grab():
    d = subprocess.run(["xwd", "-id", wid, "-silent"], capture_output=True).stdout
    header, bpp, bpl, ncolors = (struct.unpack(">I", d[o:o + 4])[0] for o in (0, 44, 48, 76))
    start = header + ncolors * 12
    bpp //= 8
    return b"".join(d[start + (y + r) * bpl + x * bpp:start + (y + r) * bpl + (x + w) * bpp] for r in range(h))
before = grab()
t0 = time.monotonic()
subprocess.run(["xdotool", "mousemove", "--window", wid, "96", "321"])
while grab() == before and time.monotonic() - t0 < 5:
    pass
print(round((time.monotonic() - t0) * 1000))
PY
    }
    "$UPDATER" > /dev/null 2>&1 &
    pid=$!
    main=$(find_window "^TerraQuill汉化更新程序1")
    sleep 3   # the manifest and the host version are read
    for run in 1 2 3; do
        xdotool mousemove --window "$main" 312 256 click 1   # 更新汉化
        dialog=$(find_window "^更新汉化$")
        xdotool mousemove --window "$dialog" 5 5
        xdotool windowfocus --sync "$dialog"
        sleep 0.3
        checks=$(grep -c "汉化包校验" "$LOG" 2>/dev/null || true)
        # The instrument'"'"'s own floor: the same hover on the idle dialog.
        echo "run $run: idle dialog, repaint (hover on a mirror button) after $(hover "$dialog") ms"
        xdotool mousemove --window "$dialog" 5 5
        sleep 0.5
        xdotool key Return                                   # 自动下载安装
        sleep 1.4   # the first tick of the check timer has come, the digest is under way
        echo "run $run: during the check, repaint (hover on a mirror button) after $(hover "$dialog") ms"

        maps=$(mktemp)
        rm -f /tmp/tqcn-xev.$$ && mkfifo /tmp/tqcn-xev.$$
        stdbuf -oL xev -root -event substructure > /tmp/tqcn-xev.$$ &
        xev_pid=$!
        while read -r line; do
            case $line in UnmapNotify*) date +%s%N >> "$maps";; esac
        done < /tmp/tqcn-xev.$$ &
        reader_pid=$!
        sleep 0.2
        start=$(now)
        xdotool key Escape
        until [ -s "$maps" ]; do sleep 0.002; done
        end=$(head -1 "$maps")
        echo "run $run: Esc closed the dialog after $(( (end - start) / 1000000 )) ms"
        kill "$xev_pid" "$reader_pid" 2>/dev/null || true
        rm -f "$maps" /tmp/tqcn-xev.$$
        # The check was still running when Esc came: it logged no result.
        if [ "$(grep -c "汉化包校验" "$LOG" 2>/dev/null || true)" != "$checks" ]; then
            echo "run $run: the check had ended before Esc; the figures do not describe a running check"
        fi
        sleep 1
    done
    kill -TERM "$pid"
    wait "$pid" || true
'
