#!/usr/bin/env bash
# Mutation fuzzing of tqcn-extract under AddressSanitizer and UndefinedBehaviorSanitizer:
#   tools/fuzz-extract.sh [<seconds> [<random seed>]]      (default 1200 s)
# The extractor is built with the sanitizers into build-asan/; the driver, which only makes and
# checks cases, comes from the ordinary build/. Findings land in build-asan/fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-1200}
[ -f build/CMakeCache.txt ] || cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --parallel 2 --target fuzz-extract
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWITH_ASAN=ON -DWITH_TESTS=OFF \
    -DWITH_BENCHMARKS=OFF >/dev/null
cmake --build build-asan --parallel 2 --target tqcn-extract
rm -rf build-asan/fuzz
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
exec build/fuzz-extract build-asan/tqcn-extract "$seconds" build-asan/fuzz ${2:+"$2"}
