#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing or running the demo needs, when missing.
# Usage: tools/install-deps.sh build|demo
set -euo pipefail

packages=(cmake g++ make pkg-config qt6-base-dev qt6-translations-l10n libarchive-dev
          libgl-dev fonts-wqy-zenhei libarchive-tools openssl curl)
if [ "${1:-build}" = demo ]; then
    # fonts-noto-cjk: a second Chinese font set to look at the main window with; xdotool clicks and
    # xwd grabs for the outside checks in bench/.
    packages+=(xvfb xauth imagemagick fonts-noto-cjk xdotool x11-apps)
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
