#!/usr/bin/env bash
# Builds the Windows program: installs what is missing, builds (or takes from the cache) zlib,
# libarchive and a static Qt from Debian's source packages, then cross-compiles the project into
# build-windows/ with mingw-w64.
#
# Usage: tools/windows/build.sh [--deps-only] [--pack DIR]
#   --deps-only  stop once the dependencies are in the cache
#   --pack DIR   also write the dependency cache as DIR/<key>.tar.gz, for sharing
# Environment: TQCN_WINDOWS_CACHE, the cache folder (default /var/cache/tqcn-windows).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
cache=${TQCN_WINDOWS_CACHE:-/var/cache/tqcn-windows}
deps_only=no
pack_dir=
while [ $# -gt 0 ]; do
    case $1 in
        --deps-only) deps_only=yes ;;
        --pack) pack_dir=$2; shift ;;
        *) echo "usage: $0 [--deps-only] [--pack DIR]" >&2; exit 2 ;;
    esac
    shift
done

step=""
trap 'status=$?; [ $status -ne 0 ] && echo "windows build: FAILED at step: $step (exit $status)" >&2' EXIT
begin() { step=$1; printf '\n=== %s\n' "$step"; }

begin "installing packages"
"$top/tools/install-deps.sh" windows

begin "dependency recipe"
# The key names everything the prefix is made from: the recipe, the toolchain file and the
# compiler's version.
key=$( { cat "$here/deps.sh" "$here/mingw-w64.cmake"; x86_64-w64-mingw32-g++-posix --version | head -n 1; } |
       sha256sum | cut -c1-16)
prefix=$cache/$key
echo "dependency key: $key"
echo "cache: $prefix"
shared=$top/../shared/cache/windows/$key.tar.gz
if [ -f "$prefix/.complete" ]; then
    echo "using the cached dependencies"
elif [ -f "$shared" ]; then
    begin "unpacking the shared dependency archive $shared"
    rm -rf "$prefix.unpacking"
    mkdir -p "$prefix.unpacking"
    tar -xzf "$shared" -C "$prefix.unpacking"
    touch "$prefix.unpacking/.complete"
    rm -rf "$prefix"
    mv "$prefix.unpacking" "$prefix"
else
    begin "building the dependencies (about 15 minutes on two cores)"
    rm -rf "$prefix.building"
    "$here/deps.sh" "$cache/work" "$prefix.building"
    touch "$prefix.building/.complete"
    rm -rf "$prefix"
    mv "$prefix.building" "$prefix"
fi
# Qt's CMake packages record their install prefix; a prefix built or unpacked elsewhere is
# relocatable, found through CMAKE_PREFIX_PATH below.

if [ -n "$pack_dir" ]; then
    begin "packing the dependencies into $pack_dir/$key.tar.gz"
    mkdir -p "$pack_dir"
    tar -czf "$pack_dir/$key.tar.gz.part" -C "$prefix" --exclude=.complete .
    mv "$pack_dir/$key.tar.gz.part" "$pack_dir/$key.tar.gz"
fi
[ "$deps_only" = yes ] && exit 0

begin "configuring the project for Windows"
export TQCN_WINDOWS_PREFIX=$prefix
cmake -S "$top" -B "$top/build-windows" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$here/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix/qt;$prefix" -DZLIB_ROOT="$prefix" \
    -DLibArchive_INCLUDE_DIR="$prefix/include" -DLibArchive_LIBRARY="$prefix/lib/libarchive.a" \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DWITH_TESTS=ON -DWITH_BENCHMARKS=OFF -DCMAKE_CROSSCOMPILING_EMULATOR="$here/wine-run.sh"

begin "building the project for Windows"
cmake --build "$top/build-windows" --parallel "$(nproc)"

step=""
exe=$(find "$top/build-windows" -maxdepth 1 -name 'TerraQuill*.exe' | head -n 1)
echo
echo "Windows program: $exe ($(stat -c %s "$exe") bytes)"
