#!/usr/bin/env bash
# ctest's emulator for the Windows test programs: runs one under Wine with its output going to a file,
# then passes that on. Wine's console host for a console program that a test killed may linger and
# holds the file descriptors it was started with; on ctest's pipe that would keep ctest waiting for
# the test's end until its time limit.
set -u
out=$(mktemp /tmp/tqcn-wine-run.XXXXXX)
trap 'rm -f "$out"' EXIT
trap 'exit 143' TERM INT
wine "$@" > "$out" 2>&1
status=$?
cat "$out"
exit $status
