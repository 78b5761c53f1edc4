#!/usr/bin/env bash
# The Windows program as a player uses it, under Wine on the current display: a demo installation
# in a folder whose path holds Chinese characters and blanks, the demo server on 127.0.0.1, and
# real clicks and keys: the main window with the manifest and the probed host version, a whole
# install, 还原原版, and closing. The trees are checked after each step.
# Usage: tools/windows/gui-check.sh [SCREENSHOT_DIR]
#   Needs build-windows/ (tools/windows/build.sh), the Linux demo server in build/ (./test.sh),
#   DISPLAY and WINEPREFIX set (tools/windows/test.sh sets them).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
shots=${1:-}
exe=$(find "$top/build-windows" -maxdepth 1 -name 'TerraQuill*.exe' | head -n 1)
server_program=$top/build/tqcn-demo-server
[ -f "$exe" ] || { echo "gui check: no Windows program in build-windows/" >&2; exit 1; }
[ -x "$server_program" ] || { echo "gui check: no demo server in build/ (run ./test.sh)" >&2; exit 1; }

work=$(mktemp -d /tmp/tqcn-gui.XXXXXX)
install="$work/游戏/Terra Quill"
server=
updater=
cleanup() {
    [ -n "$updater" ] && kill "$updater" 2>/dev/null || true
    [ -n "$server" ] && kill "$server" 2>/dev/null || true
    [ -n "${KEEP_WORK:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "gui check: FAILED: $*" >&2; exit 1; }
md5() { md5sum "$1" | cut -d' ' -f1 | tr a-f A-F; }
find_window() { timeout "${2:-60}" xdotool search --sync --onlyvisible --name "$1" | head -n 1; }
press() { xdotool windowfocus --sync "$1" 2>/dev/null || true; sleep 0.5; xdotool key --window "$1" "$2"; }
wait_gone() { for _ in $(seq 100); do xdotool search --onlyvisible --name "$1" >/dev/null 2>&1 || return 0; sleep 0.2; done; return 1; }

DEMO_UPDATER=$exe DEMO_INSTALL=$install "$top/demo/make-demo.sh" "$top/build" "$work/demo" >/dev/null
original_jar=$(md5 "$install/lib/TQCore.jar")
localized_jar=$(iconv -f GB18030 -t UTF-8 "$work/demo/server/tq.ini" | sed -n 's/^tq_cn_md5_2=//p' | tr -d '\r')
"$server_program" "$work/demo/server" > "$work/port" 2> "$work/server.log" &
server=$!
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
export TQCN_UPDATE_URL="http://127.0.0.1:$(head -n1 "$work/port")"

echo "gui check: starting $(basename "$exe") in $install"
(cd "$install" && exec wine "$install/$(basename "$exe")") &
updater=$!
main=$(find_window "^TerraQuill汉化更新程序1" 120) || fail "the main window did not appear"
for _ in $(seq 150); do grep -q "GET /tq.ini" "$work/server.log" && break; sleep 0.2; done
grep -q "GET /tq.ini" "$work/server.log" || fail "the manifest was never fetched"
# The probe writes out the extractor and has it pull the properties file out of the core library;
# once that file is there the label shows the host version.
for _ in $(seq 300); do [ -f "$install/tqcn/org.kestova.terraquill.properties" ] && break; sleep 0.2; done
[ -f "$install/tqcn/WinRAR.exe" ] || fail "the extractor was not written out"
[ -f "$install/tqcn/org.kestova.terraquill.properties" ] || fail "the probe's extraction never ran"
sleep 3
[ -n "$shots" ] && { mkdir -p "$shots"; import -window "$main" "$shots/windows-main-window.png"; }
echo "gui check: main window shown, manifest fetched, extractor written out"

# 更新汉化 (Frame2 at 0,208; the button at 280,24 in it), then 自动下载安装, which has the focus.
xdotool mousemove --window "$main" 312 256 click 1
dialog=$(find_window "^更新汉化$") || fail "the update dialog did not open"
press "$dialog" Return
for _ in $(seq 600); do [ "$(md5 "$install/lib/TQCore.jar")" = "$localized_jar" ] && break; sleep 0.2; done
sleep 2
notice=$(find_window "^TerraQuill汉化更新程序$" 120) || fail "no notice after the install"
[ -n "$shots" ] && import -window "$notice" "$shots/windows-installed.png"
[ "$(md5 "$install/lib/TQCore.jar")" = "$localized_jar" ] || fail "lib/TQCore.jar is not the localized one"
[ -f "$install/lang/zh_CN.properties" ] || fail "lang/zh_CN.properties was not installed"
press "$notice" Return
wait_gone "^更新汉化$" || fail "the update dialog stayed open after the install"
echo "gui check: installed by clicks; the localized core library and language file are in place"

# Again 更新汉化, then 还原原版 (Frame3 at 8,355; the button at 32,24 in it, 113 x 30 px) and 是 on the
# question.
sleep 1
xdotool mousemove --window "$main" 312 256 click 1
dialog=$(find_window "^更新汉化$") || fail "the update dialog did not open again"
sleep 1
xdotool mousemove --window "$dialog" 96 394 click 1
question=$(find_window "^还原$") || fail "还原原版 asked nothing"
press "$question" Return
notice=$(find_window "^TerraQuill汉化更新程序$" 60) || fail "no notice after the restore"
[ "$(md5 "$install/lib/TQCore.jar")" = "$original_jar" ] || fail "the original lib/TQCore.jar was not put back"
[ ! -e "$install/lang/zh_CN.properties" ] || fail "the added language file was not removed"
press "$notice" Return
sleep 1
echo "gui check: restored by clicks; the original core library is back, the added file gone"

# Closing: the dialog with Escape, the main window with Alt+F4; the temporary files go with it.
xdotool search --onlyvisible --name "^更新汉化$" >/dev/null 2>&1 && press "$(find_window "^更新汉化$")" Escape
sleep 1
press "$main" alt+F4
for _ in $(seq 100); do kill -0 "$updater" 2>/dev/null || break; sleep 0.2; done
kill -0 "$updater" 2>/dev/null && fail "the updater did not end after its window was closed"
updater=
wait_gone "^TerraQuill汉化更新程序1" || fail "the main window stayed"
for leftover in tq.ini WinRAR.exe org.kestova.terraquill.properties; do
    [ ! -e "$install/tqcn/$leftover" ] || fail "tqcn/$leftover was left behind at close"
done
echo "gui check: closed; no temporary files left"
echo "gui check: passed"
