#!/usr/bin/env bash
# Installs the build into a temporary staging folder with cmake --install and checks that the
# VST3 bundle, the LV2 bundle and the standalone application land in their folders, complete
# enough to use: the LV2 bundle is read back with lv2info.
set -euo pipefail
cmake="$1" build="$2" config="$3" vst3_dir="$4" lv2_dir="$5" bin_dir="$6"
uri="https://brenvik.com/plugins/Velmora"
command -v lv2info >/dev/null || { echo "lv2info is missing (scripts/deps installs it)"; exit 1; }

stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
prefix="/prefix"
# Where a configured folder ends up: an absolute one below the staging folder, a relative one
# below the prefix there.
staged() { case "$1" in /*) echo "$stage$1" ;; *) echo "$stage$prefix/$1" ;; esac; }

DESTDIR="$stage" "$cmake" --install "$build" --config "$config" --prefix "$prefix" >/dev/null

failed=0
expect() { # kind, path
    if [ ! -e "$2" ]; then
        echo "no $1 at $2"
        failed=1
    fi
}
vst3="$(staged "$vst3_dir")/Velmora.vst3"
lv2="$(staged "$lv2_dir")/Velmora.lv2"
app="$(staged "$bin_dir")/Velmora"
expect "VST3 plug-in" "$vst3/Contents/x86_64-linux/Velmora.so"
expect "LV2 plug-in" "$lv2/libVelmora.so"
expect "LV2 manifest" "$lv2/manifest.ttl"
expect "application" "$app"
[ -x "$app" ] || { echo "the application is not executable"; failed=1; }
LV2_PATH="$(dirname "$lv2")" lv2info "$uri" | grep -q "Velmora" \
    || { echo "lv2info does not find the installed LV2 bundle"; failed=1; }
[ "$failed" -eq 0 ] || { echo "installed:"; (cd "$stage" && find . | sort); exit 1; }
echo "cmake --install puts $(cd "$stage" && find . -type f | wc -l) files in place"
