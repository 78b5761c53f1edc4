#!/usr/bin/env bash
# Lays out a demo TerraQuill installation and the files of a demo update server.
# Usage: demo/make-demo.sh <build folder> <output folder>
# DEMO_PACKAGE_MB=N adds N MB of sound data to the package, so that its download takes a while.
# DEMO_UPDATER=<file> copies that updater into the installation (the Windows one, say) instead of
# the build folder's; DEMO_INSTALL=<folder> puts the installation there instead of <output>/install.
set -euo pipefail
build=$(realpath "$1")
out=$(realpath -m "$2")
rm -rf "$out"
install=${DEMO_INSTALL:-$out/install}
mkdir -p "$install/lib" "$out/server/Download" "$out/tmp"

host_version=2.4.1
host_build=20261120093000
cn_version=2.4.1-cn3
cn_build=20261201120000

# make_jar <jar> <properties build> <extra text>: a real jar (zip) with the properties member at its root.
make_jar() {
    local jar=$1 build_id=$2 extra=$3 dir
    dir=$(mktemp -d "$out/tmp/jar.XXXX")
    mkdir -p "$dir/META-INF" "$dir/org/kestova/terraquill"
    printf 'Manifest-Version: 1.0\r\nMain-Class: org.kestova.terraquill.Main\r\n' > "$dir/META-INF/MANIFEST.MF"
    printf '#TerraQuill build information\norg.kestova.terraquill.version=%s\norg.kestova.terraquill.build=%s\n' \
        "$host_version" "$build_id" > "$dir/org.kestova.terraquill.properties"
    printf '%s\n' "$extra" > "$dir/org/kestova/terraquill/Messages.properties"
    (cd "$dir" && bsdtar --format zip -cf "$jar" META-INF org.kestova.terraquill.properties org)
}

# The host installation: launcher, core library, and the updater copied beside them.
printf '#!/bin/sh\necho "TerraQuill demo launcher"\n' > "$install/terraquill.exe"
chmod +x "$install/terraquill.exe"
make_jar "$install/lib/TQCore.jar" "$host_build" "menu.file=File"
cp "${DEMO_UPDATER:-$build/tqcn-updater}" "$install/"

# The localization package: the translated core library and a language file.
pkg=$(mktemp -d "$out/tmp/pkg.XXXX")
mkdir -p "$pkg/lib" "$pkg/lang"
make_jar "$pkg/lib/TQCore.jar" "$cn_build" "menu.file=文件"
printf 'menu.file=文件\nmenu.edit=编辑\nmenu.help=帮助\n' > "$pkg/lang/zh_CN.properties"
if [ "${DEMO_PACKAGE_MB:-0}" -gt 0 ]; then
    head -c "$((DEMO_PACKAGE_MB * 1000000))" /dev/urandom > "$pkg/lang/voice_zh_CN.bin"
fi
mkdir -p "$out/server/Download/$cn_version"
(cd "$pkg" && bsdtar --format zip -cf "$out/server/Download/$cn_version/$cn_build.zip" lib lang)

md5() { md5sum "$1" | cut -d' ' -f1 | tr a-f A-F; }
pkg_md5=$(md5 "$out/server/Download/$cn_version/$cn_build.zip")
jar_md5=$(md5 "$pkg/lib/TQCore.jar")

# The manifest, in GBK as the server keeps it.
cat > "$out/tmp/tq.ini" <<INI
[terraquill]
gg=TQ汉化 $cn_version 已发布：修复了菜单与设置界面的翻译，新增帮助文档的中文版。欢迎加入交流群反馈问题！
tq_cn_ver=$cn_version
tq_cn_build=$cn_build
tq_cn_md5_1=$pkg_md5
tq_cn_md5_2=$jar_md5
cx_ver=1.0.3
cx_dl=http://127.0.0.1/Download/updater/tqcn-updater
mcbbs_dl=https://www.mcbbs.example/thread-tqcn
9dm_dl=https://www.9dm.example/tqcn
3dm_dl=https://www.3dmgame.example/tqcn
stcn_dl=https://steamcn.example/tqcn
INI
iconv -f UTF-8 -t GB18030 "$out/tmp/tq.ini" > "$out/server/tq.ini"
rm -rf "$out/tmp"
echo "demo installation: $install (host build $host_build)"
echo "demo server files: $out/server (localization $cn_version($cn_build))"
