#!/usr/bin/env bash
# The whole performance table in one run: builds the benchmark programs, runs each once (each takes
# medians of its own runs, the sides rotated), and prints a Markdown table of ours against the peer.
# Every program's full output is kept in <build>/compare/.
# Usage: bench/compare.sh <build folder> [--quick] [--table-only]
#   --quick       leaves out the install of 1 GiB
#   --table-only  prints the table again from the outputs of the last run, running nothing
# Needs bsdtar, curl, openssl and Xvfb (tools/install-deps.sh installs them).
set -uo pipefail
build=
quick=
table_only=
for arg in "$@"; do
    case "$arg" in
    --quick) quick=--quick ;;
    --table-only) table_only=1 ;;
    -h | --help)
        sed -n '2,8p' "$0"
        exit 0
        ;;
    *) build=$arg ;;
    esac
done
if [ -z "$build" ] || [ ! -f "$build/CMakeCache.txt" ]; then
    echo "usage: bench/compare.sh <configured build folder> [--quick] [--table-only]" >&2
    exit 2
fi
build=$(realpath "$build")
out="$build/compare"
mkdir -p "$out"

run() { # name, command...: the program's output to $out/<name>.txt; a failure leaves its rows n/a
    local name=$1
    shift
    echo "running $name ..." >&2
    local t0=$(date +%s)
    if ! (cd "$build" && "$@") >"$out/$name.txt" 2>&1; then
        echo "  $name failed (see $out/$name.txt); its rows read n/a" >&2
    fi
    echo "  $name took $(($(date +%s) - t0)) s" >&2
}

started=$(date +%s)
if [ -z "$table_only" ]; then
    echo "building the benchmark programs ..." >&2
    if ! cmake --build "$build" --parallel 2 --target install-bench bench_download bench_resume bench_hash \
        startup-bench bare-window tqcn-updater tqcn-extract >"$out/build.log" 2>&1; then
        echo "the build failed: see $out/build.log" >&2
        exit 1
    fi
    # The install of 1 GiB is the long one; --quick asks the install benchmark to leave it out.
    run install "$build/install-bench" $quick
    run download "$build/bench_download"
    run resume "$build/bench_resume"
    run startup "$build/startup-bench" "$build/tqcn-updater" "$build/bare-window"
    run md5 "$build/bench_hash" "$build/bench-hash-1GiB.bin"
fi
total=$(($(date +%s) - started))

# field <file> <key> <field>: the value of <field>= on the line that starts with "<key> ms=".
field() {
    awk -v key="$2" -v want="$3" '
        $1 == key && $2 ~ /^ms=/ {
            for (i = 2; i <= NF; ++i) {
                split($i, kv, "=")
                if (kv[1] == want) { print kv[2]; exit }
            }
        }' "$out/$1.txt" 2>/dev/null
}
ms() { # a value in ms as "1,234 ms", or n/a
    if [ -z "$1" ]; then
        echo "n/a"
    else
        awk -v v="$1" 'BEGIN { s = sprintf("%.0f", v); while (s ~ /[0-9][0-9][0-9][0-9]/) sub(/[0-9][0-9][0-9]($|,)/, ",&", s); print s " ms" }'
    fi
}
ratio() { # ours, peer
    if [ -z "$1" ] || [ -z "$2" ]; then
        echo "n/a"
    else
        awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2fx", a / b; else print "n/a" }'
    fi
}
row() { # work, ours, peer name, peer value
    echo "| $1 | $(ms "$2") | $3: $(ms "$4") | $(ratio "$2" "$4") |"
}
row_difference() { # as row, with the difference beside the ratio
    local diff=
    if [ -n "$2" ] && [ -n "$4" ]; then diff=$(awk -v a="$2" -v b="$4" 'BEGIN { printf " (%+.0f ms)", a - b }'); fi
    echo "| $1 | $(ms "$2") | $3: $(ms "$4") | $(ratio "$2" "$4")$diff |"
}
install_row() { # case letter, description
    local ours=$(field install "install-$1" ms)
    if [ -n "$quick" ] && [ "$1" = c ] && [ -z "$ours" ]; then
        echo "| Staged install ($1), $2 | skipped (--quick) | | |"
        return
    fi
    row "Staged install ($1), $2" "$ours" "bsdtar + syncfs" "$(field install "bsdtar-syncfs-$1" ms)"
    row "Staged install ($1), $2" "$ours" "bare bsdtar" "$(field install "bsdtar-$1" ms)"
}

echo
echo "| Work | Ours | Peer | Ratio |"
echo "|---|---|---|---|"
install_row a "one 50 MB member and 2,000 small files"
install_row b "20,000 small files"
install_row c "one 1 GiB member"
row "还原原版 of (a)" "$(field install restore-a ms)" "install of (a)" "$(field install install-a ms)"
echo "| Emptying the trash after 还原原版 of (a), in the background | $(ms "$(field install trash-empty-a ms)") | — | — |"
row "Download of 200 MB over loopback" "$(field download download ms)" "curl + fdatasync" \
    "$(field download download peer_ms)"
row "Download of 200 MB, cut at five points and resumed" "$(field resume resume ms)" "undisturbed" \
    "$(field resume resume peer_ms)"
row "Start-up, exec to the window's first paint" "$(field startup startup ms)" "bare Qt window with a label" \
    "$(field startup startup peer_ms)"
row "Start-up, exec to the window's first paint" "$(field startup startup-chinese ms)" \
    "bare Qt window with a Chinese label" "$(field startup startup-chinese peer_ms)"
row_difference "Start-up after a kill during staging (2,001 files left)" "$(field startup startup-staging ms)" \
    "clean start" "$(field startup startup-staging peer_ms)"
row_difference "Start-up with 2,001 files in the trash as well" "$(field startup startup-trash ms)" "clean start" \
    "$(field startup startup-trash peer_ms)"
echo "| Trash and staging emptied, from exec | $(ms "$(field startup startup-trash emptied_ms)") | — | — |"
row "MD5 of 1 GiB" "$(field md5 md5 ms)" "openssl md5" "$(field md5 md5 peer_ms)"
echo
if [ -z "$table_only" ]; then
    echo "Medians of at least 5 runs each; the whole run took $((total / 60)) min $((total % 60)) s on" \
        "$(nproc) cores ($(uname -r)). Full outputs: $out/"
fi
