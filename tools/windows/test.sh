#!/usr/bin/env bash
# The Windows build's checks under Wine on a virtual display:
#   1. the test programs built for Windows that pass under Wine (ctest label "wine", Wine as the
#      emulator): the staged install against the Windows extractor, and QtTest programs on the
#      offscreen platform;
#   2. the real program against the demo server, driven by clicks (gui-check.sh).
# Usage: tools/windows/test.sh [--screenshots DIR] [ctest arguments...]
# Needs build-windows/ (tools/windows/build.sh) and the Linux build/ with the demo server.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
shots=
if [ "${1:-}" = --screenshots ]; then shots=$2; shift 2; fi
[ -d "$top/build-windows" ] || { echo "no build-windows/: run tools/windows/build.sh first" >&2; exit 1; }

export WINEDEBUG=-all
# No Mono or Gecko install dialogs in a fresh prefix.
export WINEDLLOVERRIDES="mscoree,mshtml="
WINEPREFIX=$(mktemp -d /tmp/tqcn-wine.XXXXXX)
export WINEPREFIX
xvfb=
cleanup() {
    wineserver -k 2>/dev/null || true
    [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
    rm -rf "$WINEPREFIX"
}
trap cleanup EXIT

if [ -z "${DISPLAY:-}" ]; then
    for n in $(seq 90 99); do [ -e "/tmp/.X11-unix/X$n" ] || break; done
    Xvfb ":$n" -screen 0 1366x768x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb=$!
    export DISPLAY=":$n"
    for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
fi

echo "=== Wine prefix $WINEPREFIX"
wineboot -i >/dev/null 2>&1
# One Wine server for the whole run, instead of one started and stopped per test program.
wineserver -p 2>/dev/null || true

echo "=== test programs under Wine"
status=0
# The programs known to pass under Wine (tests/CMakeLists.txt); any ctest arguments replace the label.
[ $# -gt 0 ] || set -- -L wine
(cd "$top/build-windows" && ctest --output-on-failure --parallel "$(nproc)" "$@") || status=$?

echo "=== the Windows program by clicks"
"$top/tools/windows/gui-check.sh" $shots || status=$?
exit $status
