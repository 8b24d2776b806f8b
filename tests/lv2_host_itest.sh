#!/usr/bin/env bash
# Plays the LV2 bundle in a real host. A JACK server with the dummy driver (no sound card needed)
# runs jalv, which loads Velmora with a saved state that switches Play on; jack_midi_dump records
# the plug-in's MIDI output. The recording must hold note-ons and note-offs on the channels of the
# lanes that are on by default: 1, 2, 3, 5 and 6. Every process this script starts is stopped by
# its process id when the script ends, whether it passes or fails.
#
# Usage: lv2_host_itest.sh BUNDLE_PARENT [--editor ARTEFACT_DIR]
# With --editor the host is jalv's GTK version on a private virtual display, which opens the
# plug-in's own editor: the editor must show at its size and colours while the music plays
# (a picture of the screen goes to ARTEFACT_DIR/lv2_host_editor.png), and the host must close
# cleanly with the editor open.
set -euo pipefail
bundle_dir="$(cd "$1" && pwd)"
editor=""
if [ "${2:-}" = "--editor" ]; then
    editor="yes"
    artefacts="$3"
fi
uri="https://brenvik.com/plugins/Velmora"
channels=(1 2 3 5 6)
limit_seconds=60
host=jalv
[ -n "$editor" ] && host=jalv.gtk3

for program in jackd "$host" jack_lsp jack_connect jack_midi_dump python3; do
    command -v "$program" >/dev/null || { echo "$program is missing (scripts/deps installs it)"; exit 1; }
done
if [ -n "$editor" ]; then
    command -v Xvfb >/dev/null || { echo "Xvfb is missing (scripts/deps installs it)"; exit 1; }
fi

export LV2_PATH="$bundle_dir"
# The framework inside the plug-in connects to the X display :0 when one answers there, and jalv
# ends when that display goes away, as another program's test display on a shared machine did.
# Without the editor no window is shown: name a display that cannot answer.
export DISPLAY=":65000"
export JACK_DEFAULT_SERVER="velmora-test-$$"
export JACK_NO_AUDIO_RESERVATION=1
scratch="$(mktemp -d)"

stop() { # pid: asks the process to end, and makes it end when it does not within 5 seconds
    [ -n "$1" ] || return 0
    kill "$1" 2>/dev/null || return 0
    for _ in $(seq 50); do
        kill -0 "$1" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}
cleanup() {
    exec 4>&- 2>/dev/null || true
    stop "${dump_pid:-}"
    stop "${jalv_pid:-}"
    stop "${jack_pid:-}"
    stop "${xvfb_pid:-}"
    rm -rf "$scratch"
}
trap cleanup EXIT
trap "exit 1" INT TERM # the exit runs the cleanup

fail() {
    echo "$1"
    for log in jackd jalv dump xvfb; do
        [ -s "$scratch/$log.log" ] && { echo "--- $log:"; tail -n 20 "$scratch/$log.log"; }
    done
    exit 1
}

wait_for_port() { # port name: true once the JACK server lists it, false after 60 seconds
    for _ in $(seq 600); do
        jack_lsp 2>/dev/null | grep -qx "$1" && return 0
        sleep 0.1
    done
    return 1
}

# The saved state jalv loads: a plug-in state blob (Play on; 140 BPM and four-beat chords, so
# that the slow lanes end their first notes within seconds) in the property where the
# framework's LV2 wrapper keeps it, written with the framework's own base-64 alphabet.
mkdir "$scratch/state"
python3 - "$scratch/state" "$uri" <<'EOF'
import pathlib, struct, sys

folder, uri = pathlib.Path(sys.argv[1]), sys.argv[2]
xml = ('<?xml version="1.0" encoding="UTF-8"?>\n<Velmora><PARAM id="run" value="1.0"/>'
       '<PARAM id="tempo" value="140.0"/><PARAM id="chord_beats" value="4.0"/></Velmora>')
text = xml.encode()
blob = b"VC2!" + struct.pack("<I", len(text)) + text + b"\0"
alphabet = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+"
bits = int.from_bytes(blob, "little")
encoded = "".join(alphabet[(bits >> (6 * i)) & 63] for i in range((len(blob) * 8 + 5) // 6))
prefixes = """@prefix lv2: <http://lv2plug.in/ns/lv2core#> .
@prefix pset: <http://lv2plug.in/ns/ext/presets#> .
@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .
@prefix state: <http://lv2plug.in/ns/ext/state#> .
"""
(folder / "manifest.ttl").write_text(prefixes + f"""
<state.ttl> a pset:Preset ;
    lv2:appliesTo <{uri}> ;
    rdfs:seeAlso <state.ttl> .
""")
(folder / "state.ttl").write_text(prefixes + f"""
<> a pset:Preset ;
    lv2:appliesTo <{uri}> ;
    state:state [
        <{uri}:StateString> "{len(blob)}.{encoded}"
    ] .
""")
EOF

if [ -n "$editor" ]; then
    # The server picks a free display number itself and writes it when ready; -fbdir keeps its
    # screen in a file in the X window dump format, which the checks below read.
    Xvfb -displayfd 5 -screen 0 1600x1200x24 -fbdir "$scratch" -nolisten tcp -noreset \
        5>"$scratch/display" >"$scratch/xvfb.log" 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 200); do
        [ -s "$scratch/display" ] && break
        sleep 0.1
    done
    [ -s "$scratch/display" ] || fail "Xvfb did not start"
    export DISPLAY=":$(head -n 1 "$scratch/display")"
fi

jackd -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 512 >"$scratch/jackd.log" 2>&1 &
jack_pid=$!
wait_for_port "system:playback_1" || fail "the JACK server did not start"

# jalv reads commands from standard input; a pipe held open keeps the host running.
mkfifo "$scratch/commands"
"$host" -n velmora -l "$scratch/state" "$uri" <"$scratch/commands" >"$scratch/jalv.log" 2>&1 &
jalv_pid=$!
exec 4>"$scratch/commands"
wait_for_port "velmora:out" || fail "jalv did not bring up the plug-in's ports"

stdbuf -oL jack_midi_dump >"$scratch/midi.txt" 2>"$scratch/dump.log" &
dump_pid=$!
wait_for_port "midi-monitor:input" || fail "jack_midi_dump did not start"
jack_connect velmora:out midi-monitor:input || fail "could not connect the plug-in's MIDI output"

# jack_midi_dump writes one event a line: its time, a colon, its bytes in hexadecimal and a
# description.
missing() { # prints the channels still without a note-on or without a note-off
    python3 - "$scratch/midi.txt" "${channels[@]}" <<'EOF'
import re, sys
ons, offs = set(), set()
for line in open(sys.argv[1], errors="replace"):
    event = re.match(r"\s*\d+:((?: [0-9a-f]{2})+)", line)
    if not event:
        continue
    data = [int(b, 16) for b in event.group(1).split()]
    if len(data) != 3:
        continue
    kind, channel, velocity = data[0] & 0xF0, (data[0] & 0x0F) + 1, data[2]
    if kind == 0x90 and velocity > 0:
        ons.add(channel)
    elif kind == 0x80 or kind == 0x90:
        offs.add(channel)
wanted = [int(c) for c in sys.argv[2:]]
print(" ".join(f"{c}{'' if c in ons else ' (no note-on)'}{'' if c in offs else ' (no note-off)'}"
               for c in wanted if c not in ons or c not in offs))
EOF
}

for _ in $(seq $((limit_seconds * 2))); do
    kill -0 "$jalv_pid" 2>/dev/null || fail "the host stopped"
    [ -z "$(missing)" ] && break
    sleep 0.5
done
left="$(missing)"
[ -z "$left" ] || fail "after ${limit_seconds} s the recording lacks notes on channels: $left"
echo "Velmora plays in $host: $(grep -c : "$scratch/midi.txt") MIDI events recorded on channels ${channels[*]}"
[ -n "$editor" ] || exit 0

# The editor on the screen: 1320 x 820 canvas units shown at 0.85, so 1122 x 697 pixels at the
# top-left corner, with the top bar's and the canvas's colours, and nothing of it beyond.
screen_check() { # prints what is wrong with the screen, nothing when the editor shows
    /usr/bin/python3 - "$scratch/Xvfb_screen0" "$artefacts/lv2_host_editor.png" <<'EOF'
import pathlib, struct, sys, zlib

dump = pathlib.Path(sys.argv[1]).read_bytes()
header = struct.unpack(">25I", dump[:100])
header_size, width, height, byte_order = header[0], header[4], header[5], header[7]
bits_per_pixel, bytes_per_line, colours = header[11], header[12], header[19]
start = header_size + colours * 12

def pixel(x, y):
    at = start + y * bytes_per_line + x * (bits_per_pixel // 8)
    return int.from_bytes(dump[at:at + 4], "little" if byte_order == 0 else "big") & 0xFFFFFF

top_bar, canvas, w, h = 0x111329, 0x0A0B16, 1122, 697
wrong = []
if any(pixel(x, 2) != top_bar for x in range(w)):
    wrong.append(f"the top bar does not span {w} pixels (at 0,2: {pixel(0, 2):06x})")
if pixel(w, 2) == top_bar:
    wrong.append("the top bar runs beyond the editor's width")
for x, y in ((357, 5), (w - 10, 30)):
    if pixel(x, y) != top_bar:
        wrong.append(f"top bar at {x},{y}: {pixel(x, y):06x}")
for x, y in ((4, 684), (4, 340), (w - 3, h - 20)):
    if pixel(x, y) != canvas:
        wrong.append(f"canvas at {x},{y}: {pixel(x, y):06x}")
print("; ".join(wrong))
if wrong:
    sys.exit(0)

# The editor's area as a PNG, for people to look at.
rows = b"".join(b"\0" + b"".join(pixel(x, y).to_bytes(3, "big") for x in range(w))
                for y in range(h))
def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
out = pathlib.Path(sys.argv[2])
out.parent.mkdir(parents=True, exist_ok=True)
out.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
EOF
}
wrong="unread"
for _ in $(seq 100); do
    kill -0 "$jalv_pid" 2>/dev/null || fail "the host stopped"
    wrong="$(screen_check)"
    [ -z "$wrong" ] && break
    sleep 0.1
done
[ -z "$wrong" ] || fail "the editor does not show in $host: $wrong"

# Closing the host with the editor open while the music plays ends it cleanly.
kill -TERM "$jalv_pid"
status=0
wait "$jalv_pid" || status=$?
jalv_pid=""
[ "$status" -eq 0 ] || fail "$host ended with status $status when asked to close"
echo "Velmora's editor shows in $host and closes with it"
