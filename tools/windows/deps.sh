#!/usr/bin/env bash
# The Windows dependency recipe: zlib, libarchive and a minimal static Qt, each built from Debian's
# source package with mingw-w64, installed into one prefix. The build script keys its cache by this
# file's contents, so any change here rebuilds.
# Usage: tools/windows/deps.sh WORK_DIR PREFIX
set -euo pipefail

work=$1
prefix=$2
here=$(cd "$(dirname "$0")" && pwd)
toolchain=$here/mingw-w64.cmake
jobs=$(nproc)
triple=x86_64-w64-mingw32

# Pinned so that the cache key names exactly what went in.
zlib_version=1:1.2.13.dfsg-1
libarchive_version=3.6.2-1+deb12u4
qtbase_version=6.4.2+dfsg-10

step() { printf '\n== %s\n' "$*"; }

mkdir -p "$work" "$prefix"
cd "$work"
# The toolchain file looks for libraries in this prefix too: libarchive finds the zlib built here.
export TQCN_WINDOWS_PREFIX=$prefix

fetch() { # package version: unpacked source with Debian's patches applied
    local package=$1 version=$2
    if ! ls -d "$package"-*/ >/dev/null 2>&1; then
        apt-get source -qq "$package=$version" >/dev/null
    fi
}

step "zlib $zlib_version"
fetch zlib "$zlib_version"
(
    # Debian's source has no win32 makefile: the library is its C files, compiled and archived.
    cd zlib-1.2.13*/
    rm -rf objects && mkdir objects
    for c in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate \
        inftrees trees uncompr zutil; do
        $triple-gcc-posix -O2 -D_LARGEFILE64_SOURCE=1 -c "$c.c" -o "objects/$c.o"
    done
    rm -f libz.a
    $triple-gcc-ar-posix rcs libz.a objects/*.o
    mkdir -p "$prefix/include" "$prefix/lib"
    cp zlib.h zconf.h "$prefix/include/"
    cp libz.a "$prefix/lib/"
)

step "libarchive $libarchive_version"
fetch libarchive "$libarchive_version"
# Only the zip reader's needs: zlib for deflate and Windows' own bcrypt for the checksums.
cmake -S libarchive-3.6.2 -B libarchive-build -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix" \
    -DZLIB_ROOT="$prefix" -DBUILD_SHARED_LIBS=OFF -DPOSIX_REGEX_LIB=NONE \
    -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF -DENABLE_TEST=OFF -DENABLE_COVERAGE=OFF \
    -DENABLE_OPENSSL=OFF -DENABLE_MBEDTLS=OFF -DENABLE_NETTLE=OFF -DENABLE_LIBB2=OFF -DENABLE_LZ4=OFF \
    -DENABLE_LZO=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_BZip2=OFF -DENABLE_LIBXML2=OFF \
    -DENABLE_EXPAT=OFF -DENABLE_PCREPOSIX=OFF -DENABLE_PCRE2POSIX=OFF -DENABLE_ICONV=OFF \
    -DENABLE_ACL=OFF -DENABLE_XATTR=OFF -DENABLE_CNG=ON -DENABLE_INSTALL=ON \
    -DZLIB_WINAPI_EXITCODE=1 -DZLIB_WINAPI_EXITCODE__TRYRUN_OUTPUT= >/dev/null
# Without zlib the zip reader still builds, but refuses every deflated member. (The one check that
# would run a program is answered above: this zlib is built without ZLIB_WINAPI.)
grep -q 'define HAVE_ZLIB_H 1' libarchive-build/config.h || { echo "libarchive: zlib not found" >&2; exit 1; }
cmake --build libarchive-build --parallel "$jobs" --target archive_static
cmake --install libarchive-build >/dev/null 2>&1 || true
mkdir -p "$prefix/include" "$prefix/lib"
cp libarchive-3.6.2/libarchive/archive.h libarchive-3.6.2/libarchive/archive_entry.h "$prefix/include/"
rm -f "$prefix"/lib/libarchive*.a "$prefix"/bin/libarchive*.dll
cp libarchive-build/libarchive/libarchive_static.a "$prefix/lib/libarchive.a"

step "qtbase $qtbase_version (static)"
fetch qt6-base "$qtbase_version"
qt_source=$(ls -d "$work"/qt6-base-*/ | head -n 1)
rm -rf qt-build
mkdir qt-build
(
    cd qt-build
    # A minimal qtbase: what the updater and its tests use, the Windows platform and Schannel TLS,
    # everything else off. Debian's source has no wintab (tablet events), and the DirectWrite 3 font
    # database needs Direct2D, which is off. Optimised for size: of Qt's code only the MD5 digest does
    # heavy work here, and it hashes as fast at -Os as at -O2 (SHA-1 would not; nothing uses it); the
    # extraction is libarchive's, built above at full speed. Left out because QWidget, QApplication and QLabel's text control
    # pull them in although nothing here uses them: graphics view and effects, style sheets, Markdown,
    # and the Jalali and Islamic calendars.
    "$qt_source/configure" -prefix "$prefix/qt" -xplatform win32-g++ -qt-host-path /usr \
        -static -static-runtime -release -optimize-size -gc-binaries -schannel -no-openssl -no-icu \
        -no-dbus -no-opengl -nomake tests -nomake examples -no-feature-sql -no-feature-xml \
        -no-feature-printsupport -no-feature-tabletevent -no-feature-directwrite3 -no-feature-direct2d \
        -no-feature-vulkan -no-feature-graphicsview -no-feature-graphicseffect \
        -no-feature-style-stylesheet -no-feature-textmarkdownreader -no-feature-textmarkdownwriter \
        -no-feature-jalalicalendar -no-feature-islamiccivilcalendar \
        -qt-zlib -qt-libpng -qt-libjpeg -qt-freetype -qt-harfbuzz -qt-pcre \
        -- -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake
    cmake --build . --parallel "$jobs"
    cmake --install . >/dev/null
)
# Qt's translations (for 确定, 是, 否 ...) come from Debian's binary package: they are data, the same
# for every platform, and the program carries them inside itself.
mkdir -p "$prefix/qt/translations"
cp /usr/share/qt6/translations/qtbase_zh_CN.qm "$prefix/qt/translations/"
step "done: $prefix"
