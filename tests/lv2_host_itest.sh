#!/usr/bin/env bash
# Plays the LV2 bundle in a real host. A JACK server with the dummy driver (no sound card needed)
# runs jalv, which loads Velmora with a saved state that switches Play on; jack_midi_dump records
# the plug-in's MIDI output. The recording must hold note-ons and note-offs on the channels of the
# lanes that are on by default: 1, 2, 3, 5 and 6. Every process this script starts is stopped by
# its process id when the script ends, whether it passes or fails.
set -euo pipefail
bundle_dir="$(cd "$1" && pwd)"
uri="https://brenvik.com/plugins/Velmora"
channels=(1 2 3 5 6)
limit_seconds=60

for program in jackd jalv jack_lsp jack_connect jack_midi_dump python3; do
    command -v "$program" >/dev/null || { echo "$program is missing (scripts/deps installs it)"; exit 1; }
done

export LV2_PATH="$bundle_dir"
# The framework inside the plug-in connects to the X display :0 when one answers there, and jalv
# ends when that display goes away, as another program's test display on a shared machine did.
# No window is shown: name a display that cannot answer.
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
    rm -rf "$scratch"
}
trap cleanup EXIT
trap "exit 1" INT TERM # the exit runs the cleanup

fail() {
    echo "$1"
    for log in jackd jalv dump; do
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

jackd -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 512 >"$scratch/jackd.log" 2>&1 &
jack_pid=$!
wait_for_port "system:playback_1" || fail "the JACK server did not start"

# jalv reads commands from standard input; a pipe held open keeps the host running.
mkfifo "$scratch/commands"
jalv -n velmora -l "$scratch/state" "$uri" <"$scratch/commands" >"$scratch/jalv.log" 2>&1 &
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
echo "Velmora plays in jalv: $(grep -c : "$scratch/midi.txt") MIDI events recorded on channels ${channels[*]}"
