#!/usr/bin/env bash
# Loads the LV2 bundle into a real host (jalv) on a JACK server with the dummy driver (no sound
# card needed), and checks that it instantiates, shows its ports and keeps running.
set -euo pipefail
bundle_dir="$1"
uri="https://brenvik.com/plugins/Velmora"
command -v jackd >/dev/null && command -v jalv >/dev/null || { echo "jackd or jalv missing"; exit 1; }

export LV2_PATH="$bundle_dir"
export JACK_DEFAULT_SERVER="velmora-test-$$"
export JACK_NO_AUDIO_RESERVATION=1
scratch="$(mktemp -d)"
cleanup() {
    exec 4>&- 2>/dev/null || true
    kill "${jalv_pid:-}" "${jack_pid:-}" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$scratch"
}
trap cleanup EXIT

jackd -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 512 >"$scratch/jackd.log" 2>&1 &
jack_pid=$!
for _ in $(seq 50); do
    jack_lsp >/dev/null 2>&1 && break
    sleep 0.1
done

# jalv reads commands from standard input; a pipe held open keeps the host running.
mkfifo "$scratch/commands"
jalv -n velmora -i "$uri" <"$scratch/commands" >"$scratch/jalv.log" 2>&1 &
jalv_pid=$!
exec 4>"$scratch/commands"
for _ in $(seq 100); do
    jack_lsp 2>/dev/null | grep -q "^velmora:out$" && break
    sleep 0.1
done
sleep 2

ports="$(jack_lsp 2>/dev/null | grep '^velmora:' | sort | tr '\n' ' ')"
expected="velmora:audio_out_1 velmora:audio_out_2 velmora:in velmora:out "
if [ "$ports" != "$expected" ]; then
    echo "unexpected ports: '$ports'"
    cat "$scratch/jalv.log"
    exit 1
fi
if ! kill -0 "$jalv_pid" 2>/dev/null; then
    echo "the host stopped"
    cat "$scratch/jalv.log"
    exit 1
fi
echo "Velmora runs in jalv with ports: $ports"
