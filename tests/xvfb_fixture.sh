#!/usr/bin/env bash
# The one virtual X display (Xvfb) of a test run, as a CTest fixture:
#   xvfb_fixture.sh start FOLDER   starts Xvfb on a free display number, waits until the server
#                                  answers, then writes its name (":N") to FOLDER/display
#   xvfb_fixture.sh stop FOLDER    stops that server and removes the file
# The tests that open windows require the fixture and read the display's name from the file
# (VELMORA_DISPLAY_FILE), so the file exists only while a server that answers is behind it.
set -euo pipefail
action="$1"
folder="$2"
mkdir -p "$folder"
display_file="$folder/display"
pid_file="$folder/xvfb.pid"

stop() {
    rm -f "$display_file"
    if [ -s "$pid_file" ]; then
        pid="$(cat "$pid_file")"
        rm -f "$pid_file"
        if kill "$pid" 2>/dev/null; then
            # The display number is free again once the server is gone.
            for _ in $(seq 1 600); do
                kill -0 "$pid" 2>/dev/null || return 0
                sleep 0.1
            done
            kill -9 "$pid" 2>/dev/null || true
        fi
    fi
}

case "$action" in
start)
    stop # a server left behind by an interrupted run
    command -v Xvfb >/dev/null || { echo "Xvfb is missing (scripts/deps installs it)"; exit 1; }
    command -v xdpyinfo >/dev/null || { echo "xdpyinfo is missing (scripts/deps installs it)"; exit 1; }
    number_file="$folder/xvfb.number"
    rm -f "$number_file"
    # -displayfd: the server picks a free display number itself. Its own session and no shared
    # output, so CTest does not wait for it to end before ending this step.
    setsid Xvfb -displayfd 5 -screen 0 1600x1200x24 -nolisten tcp -noreset \
        5>"$number_file" </dev/null >"$folder/xvfb.log" 2>&1 &
    echo $! >"$pid_file"
    # Ready when the server has written its number and answers a client; the deadline is only
    # for a server that never comes up.
    for _ in $(seq 1 1200); do
        if [ -s "$number_file" ] && xdpyinfo -display ":$(head -n 1 "$number_file")" >/dev/null 2>&1; then
            name=":$(head -n 1 "$number_file")"
            echo "$name" >"$display_file.tmp"
            mv "$display_file.tmp" "$display_file"
            echo "Xvfb on $name"
            exit 0
        fi
        kill -0 "$(cat "$pid_file")" 2>/dev/null || break
        sleep 0.1
    done
    echo "Xvfb did not start:"
    cat "$folder/xvfb.log"
    stop
    exit 1
    ;;
stop)
    stop
    ;;
*)
    echo "usage: $0 start|stop FOLDER" >&2
    exit 2
    ;;
esac
