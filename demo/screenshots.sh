#!/usr/bin/env bash
# Makes the README's screenshots the way a player sees the program: the real updater on a virtual
# display in a demo installation, against the demo server, driven with real clicks and keys.
#   docs/screenshots/main-window.png      the main window once the manifest is shown
#   docs/screenshots/update-download.png  the update dialog during a (slowed) package download
#   docs/screenshots/restored.png         the notice after 还原原版
# Usage: demo/screenshots.sh   (installs what it needs, like run.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

tools/install-deps.sh demo
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --parallel "$(nproc)" --target tqcn-updater tqcn-demo-server

work=$(mktemp -d)
server=
cleanup() {
    [ -n "$server" ] && kill "$server" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# A package of some 8 MB, served at about 320 KB/s, so that the download can be watched.
DEMO_PACKAGE_MB=8 demo/make-demo.sh build "$work/demo" >/dev/null
package=$(cd "$work/demo/server" && ls Download/*/*.zip)
build/tqcn-demo-server --slow "/$package" "$work/demo/server" > "$work/port" 2> "$work/server.log" &
server=$!
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
export TQCN_UPDATE_URL="http://127.0.0.1:$(head -n1 "$work/port")"
export UPDATER="$work/demo/install/tqcn-updater" SERVER_LOG="$work/server.log" OUT="$root/docs/screenshots"
mkdir -p "$OUT"

xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
    set -euo pipefail
    find_window() { timeout 60 xdotool search --sync --onlyvisible --name "$1" | head -1; }
    press() { xdotool windowfocus --sync "$1"; sleep 0.3; xdotool key "$2"; }
    "$UPDATER" &
    pid=$!
    main=$(find_window "^TerraQuill汉化更新程序1")
    for _ in $(seq 100); do grep -q "GET /tq.ini" "$SERVER_LOG" && break; sleep 0.1; done
    sleep 3   # the host version probe and the labels settle
    import -window "$main" "$OUT/main-window.png"

    # 更新汉化 (Command2: Frame2 at 0,208; the button at 280,24 in it, 65 x 49 px), then
    # 自动下载安装, which has the focus in the dialog.
    xdotool mousemove --window "$main" 312 256 click 1
    dialog=$(find_window "^更新汉化$")
    press "$dialog" Return
    sleep 6
    import -window "$dialog" "$OUT/update-download.png"

    # "TQ汉化安装成功！" once the package is in: 确定 closes it and the dialog.
    box=$(find_window "^TerraQuill汉化更新程序$")
    press "$box" Return
    sleep 2

    # Again 更新汉化, then 还原原版 (Command6: Frame3 at 8,438; the button at 32,24 in it,
    # 113 x 41 px) and 是 on the question; the notice says what was put back.
    xdotool mousemove --window "$main" 312 256 click 1
    dialog=$(find_window "^更新汉化$")
    xdotool mousemove --window "$dialog" 96 482 click 1
    question=$(find_window "^还原$")
    press "$question" Return
    sleep 1
    notice=$(find_window "^TerraQuill汉化更新程序$")
    import -window "$notice" "$OUT/restored.png"
    press "$notice" Return
    sleep 1
    kill -TERM "$pid"
    wait "$pid" || true
'
echo "screenshots in $OUT"
