#!/usr/bin/env bash
# The voices' eight- and sixteen-wide files are compiled with instructions that older processors
# lack. A function they define for the rest of the program (an inline function or a library
# template, emitted as a weak symbol) could be the copy the linker keeps for every caller, and
# the plain build would then crash on such processors. Only their entry points (the voices and the
# sines) may be visible.
# Arguments: the object files.
set -euo pipefail
[ $# -gt 0 ] || { echo "no object files given" >&2; exit 1; }
status=0
for object in "$@"; do
    # Code the rest of the program can call: global (T), weak (W) and indirect (i) functions.
    # Data is no risk (UndefinedBehaviorSanitizer adds weak type descriptions, for example).
    visible="$(nm --defined-only "$object" | awk '$2 ~ /^[TWi]$/ { print $3 }' | c++filt)"
    others="$(grep -v '^qd::vel::voice_paths::\(render\|sines\)\(Eight\|Sixteen\)Wide(' <<<"$visible" || true)"
    if [ -z "$visible" ] || [ -n "$others" ]; then
        echo "$object must define only its entry points; it defines:" >&2
        echo "${visible:-(nothing)}" >&2
        status=1
    fi
done
exit "$status"
