#!/usr/bin/env bash
# Makes the README's screenshots the way a player sees the program: the real updater on a virtual
# display in a demo installation, against the demo server, driven with real clicks and keys.
#   docs/screenshots/main-window.png         the main window once the manifest is shown
#   docs/screenshots/server-unreachable.png  the main window while the update server cannot be reached
#   docs/screenshots/update-offer.png        the update dialog before the click: what it would install
#   docs/screenshots/update-retry.png        the update dialog counting down to a retry after a lost connection
#   docs/screenshots/update-download.png     the update dialog during a (slowed) package download
#   docs/screenshots/restored.png            the notice after 还原原版
#   docs/screenshots/package-check.png       the update dialog checking a package of 1 GB
#   docs/screenshots/failure-message.png     the message when the server's package turns out damaged
#   docs/screenshots/recovery-undone.png     the notice at start after an installation killed half-way
# Usage: demo/screenshots.sh   (installs what it needs, like run.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

tools/install-deps.sh demo
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --parallel "$(nproc)" --target tqcn-updater tqcn-demo-server

work=$(mktemp -d)
servers=()
cleanup() {
    for s in "${servers[@]}"; do kill "$s" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

# start_server <folder> <port file> <log> [options...]: the demo server in the background.
start_server() {
    local folder=$1 port=$2 log=$3
    shift 3
    build/tqcn-demo-server "$@" "$folder" > "$port" 2> "$log" &
    servers+=($!)
    for _ in $(seq 50); do [ -s "$port" ] && break; sleep 0.1; done
}

# A package of some 8 MB, served at about 320 KB/s, so that the download can be watched; the first
# answer is cut after 1 MB, as a lost connection would, so that a retry can be watched too.
DEMO_PACKAGE_MB=8 demo/make-demo.sh build "$work/demo" >/dev/null
package=$(cd "$work/demo/server" && ls Download/*/*.zip)
start_server "$work/demo/server" "$work/port" "$work/server.log" --slow "/$package" --cut "/$package=1000000"

# A second installation whose version folder already holds a package of 1 GB (zeros, no zip): its
# manifest names the zeros' digest, so the check passes, and the extraction then finds the package
# damaged.
demo/make-demo.sh build "$work/check" >/dev/null
mkdir -p "$work/check/install/tqcn/$(dirname "$package" | cut -d/ -f2)"
truncate -s 1G "$work/check/install/tqcn/${package#Download/}"
zeros_md5=$(head -c 1G /dev/zero | md5sum | cut -d' ' -f1 | tr a-f A-F)
sed -i "s/^tq_cn_md5_1=.*/tq_cn_md5_1=$zeros_md5/" "$work/check/server/tq.ini"
start_server "$work/check/server" "$work/check-port" "$work/check-server.log"

# An address where nothing listens: the update server cannot be reached.
closed_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

export DEMO_URL="http://127.0.0.1:$(head -n1 "$work/port")"
export CHECK_URL="http://127.0.0.1:$(head -n1 "$work/check-port")"
export UNREACHABLE_URL="http://127.0.0.1:$closed_port"
export UPDATER="$work/demo/install/tqcn-updater" CHECK_UPDATER="$work/check/install/tqcn-updater"
export SERVER_LOG="$work/server.log" OUT="$root/docs/screenshots" LOG="$work/demo/install/tqcn/updater.log"
mkdir -p "$OUT"

xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
    set -euo pipefail
    find_window() { timeout 60 xdotool search --sync --onlyvisible --name "$1" | head -1; }
    press() { xdotool windowfocus --sync "$1"; sleep 0.3; xdotool key "$2"; }
    # 更新汉化 (Command2: Frame2 at 0,208; the button at 280,24 in it, 65 x 49 px), then
    # 自动下载安装, which has the focus in the dialog.
    update() {
        xdotool mousemove --window "$1" 312 256 click 1
        dialog=$(find_window "^更新汉化$")
        press "$dialog" Return
    }

    # The update server cannot be reached: after three attempts the announcement line says so.
    TQCN_UPDATE_URL=$UNREACHABLE_URL "$UPDATER" &
    pid=$!
    main=$(find_window "^TerraQuill汉化更新程序1")
    sleep 5
    import -window "$main" "$OUT/server-unreachable.png"
    kill -TERM "$pid"
    wait "$pid" || true

    TQCN_UPDATE_URL=$DEMO_URL "$UPDATER" &
    pid=$!
    main=$(find_window "^TerraQuill汉化更新程序1")
    for _ in $(seq 100); do grep -q "GET /tq.ini" "$SERVER_LOG" && break; sleep 0.1; done
    sleep 3   # the host version probe and the labels settle
    import -window "$main" "$OUT/main-window.png"

    # The dialog before the click says what it would install and how large it is (the size comes
    # from the server); then the download. The connection is lost after 1 MB, and the dialog counts
    # down to its retry beside 立即重试.
    xdotool mousemove --window "$main" 312 256 click 1
    dialog=$(find_window "^更新汉化$")
    sleep 1.5
    import -window "$dialog" "$OUT/update-offer.png"
    press "$dialog" Return
    for _ in $(seq 300); do grep -q "第 1 次重试" "$LOG" 2>/dev/null && break; sleep 0.05; done
    import -window "$dialog" "$OUT/update-retry.png"
    sleep 4   # resumed; speed and time left measured afresh
    import -window "$dialog" "$OUT/update-download.png"

    # "TQ汉化安装成功！" once the package is in: 确定 closes it and the dialog.
    box=$(find_window "^TerraQuill汉化更新程序$")
    press "$box" Return
    sleep 2

    # Again 更新汉化, then 还原原版 (Command6: Frame3 at 8,355; the button at 32,24 in it,
    # 113 x 30 px) and 是 on the question; the notice says what was put back.
    xdotool mousemove --window "$main" 312 256 click 1
    dialog=$(find_window "^更新汉化$")
    xdotool mousemove --window "$dialog" 96 394 click 1
    question=$(find_window "^还原$")
    press "$question" Return
    sleep 1
    notice=$(find_window "^TerraQuill汉化更新程序$")
    import -window "$notice" "$OUT/restored.png"
    press "$notice" Return
    sleep 1
    kill -TERM "$pid"
    wait "$pid" || true

    # The package of 1 GB on disk: its check (which starts with the click),
    # then the extraction finds it damaged.
    TQCN_UPDATE_URL=$CHECK_URL "$CHECK_UPDATER" &
    pid=$!
    main=$(find_window "^TerraQuill汉化更新程序1")
    sleep 3
    update "$main"
    sleep 1.8
    import -window "$dialog" "$OUT/package-check.png"
    box=$(find_window "^TerraQuill汉化更新程序$")
    sleep 0.5
    import -window "$box" "$OUT/failure-message.png"
    press "$box" Return
    sleep 0.5
    kill -TERM "$pid"
    wait "$pid" || true

    # An installation killed half-way through its commit, as an earlier extractor left it (its
    # journal written by hand: the core library set aside and replaced, a language file added):
    # the recovery at start undoes it and says so once.
    killed=$(mktemp -d)
    demo/make-demo.sh build "$killed" >/dev/null
    (
        cd "$killed/install"
        mkdir -p tqcn/aside/lib lang
        mv lib/TQCore.jar tqcn/aside/lib/TQCore.jar
        printf "cn core" > lib/TQCore.jar
        printf "menu.file=文件\n" > lang/zh_CN.properties
        printf "tqcn-journal 2\nfolder\tlang\nput\tlib/TQCore.jar\t1\t1\nput\tlang/zh_CN.properties\t0\t0\nindex\t1\n" \
            > tqcn/journal
    )
    TQCN_UPDATE_URL=$DEMO_URL "$killed/install/tqcn-updater" &
    pid=$!
    notice=$(find_window "^TerraQuill汉化更新程序$")
    sleep 0.5
    import -window "$notice" "$OUT/recovery-undone.png"
    press "$notice" Return
    sleep 0.5
    kill -TERM "$pid"
    wait "$pid" || true
    rm -rf "$killed"
'
echo "screenshots in $OUT"
