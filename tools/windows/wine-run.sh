#!/usr/bin/env bash
# ctest's emulator for the Windows test programs: runs one under Wine with its output going to a file,
# then passes that on. Wine's console host for a console program that a test killed may linger and
# holds the file descriptors it was started with; on ctest's pipe that would keep ctest waiting for
# the test's end until its time limit. The file is unlinked before Wine starts, so nothing is left
# behind even when ctest kills this script (it sends SIGKILL, which no trap sees).
#
# The program gets a time limit of its own, TQCN_WINE_RUN_LIMIT seconds (default 270), below ctest's
# 300: a program that hangs is ended here, and what it printed up to then still reaches ctest (QtTest
# prints each case's result as it finishes, so the case that hung is the one after the last printed).
set -u
# Without a console, QtTest and Qt's messages go to the debugger output, where nobody reads them;
# this sends them to the output ctest shows for a failed test.
export WINEQT_FORCE_STDERR_LOGGING=1
limit=${TQCN_WINE_RUN_LIMIT:-270}
out=$(mktemp /tmp/tqcn-wine-run.XXXXXX)
exec 3>"$out" 4<"$out"
rm -f "$out"
timeout --kill-after=10 "$limit" wine "$@" 4<&- >&3 2>&1 3>&-
status=$?
cat <&4
if [ $status -eq 124 ] || [ $status -eq 137 ]; then
    echo "wine-run: $(basename "$1") did not end within $limit s and was stopped; the output above is all it wrote"
fi
exit $status
