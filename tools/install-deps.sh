#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing or running the demo needs, when missing.
# Usage: tools/install-deps.sh build|demo|windows
set -euo pipefail

# Two Chinese font sets: the window's labels are checked with each (fonts-noto-cjk also stands in for
# a Chinese font the program does not know).
packages=(cmake g++ make pkg-config qt6-base-dev qt6-translations-l10n libarchive-dev
          libgl-dev fonts-wqy-zenhei fonts-noto-cjk libarchive-tools openssl curl)
if [ "${1:-build}" = windows ]; then
    # The Windows cross build and its checks: mingw-w64 with posix threads, the host tools of the
    # same Qt version (moc, rcc and Qt's CMake host packages), Debian's source packages (dpkg-dev)
    # and Wine on a virtual display.
    packages+=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 qt6-base-dev-tools ninja-build
               dpkg-dev wine wine64 xvfb xauth xdotool imagemagick)
    # apt-get source needs a deb-src entry beside the machine's deb entry.
    if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list; then
        [ "$(id -u)" -eq 0 ] || { echo "A deb-src entry is needed and this is not root." >&2; exit 1; }
        cat > /etc/apt/sources.list.d/tqcn-deb-src.sources <<'SOURCES'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
        apt-get update -qq
    fi
fi
if [ "${1:-build}" = demo ]; then
    # xdotool clicks and xwd grabs, xev (x11-utils) map times for the outside checks in bench/.
    packages+=(xvfb xauth imagemagick xdotool x11-apps x11-utils)
fi

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing packages and not root: run as root, or: sudo apt-get install ${missing[*]}" >&2
        exit 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
