#!/usr/bin/env bash
# Checks that every C++ source the repository tracks is formatted by .clang-format (Debian 12's
# clang-format); installs clang-format when it is missing. Exits non-zero and names the files when
# one is not.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v clang-format >/dev/null; then
    [ "$(id -u)" -eq 0 ] || { echo "clang-format is missing: sudo apt-get install clang-format" >&2; exit 1; }
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends clang-format
fi
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
echo "format: every source as .clang-format has it"
