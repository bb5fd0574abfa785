#!/usr/bin/env bash
# Drives the built program in a real X server as a user would: Tab to the share server button,
# start the server with a typed password, query it from outside, stop it again.
# Usage (under xvfb-run): real-window-share-server.sh TIDELOCK SCREENSHOT
set -euo pipefail

tidelock=$1
screenshot=$2
password=tide-window-4Hs

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# One request to the share server on 127.0.0.1:12345; prints the reply, fails on a closed port.
share_request() (
    exec 3<>/dev/tcp/127.0.0.1/12345
    printf '%s' "$1" >&3
    timeout 5 cat <&3
)

port_open() {
    share_request "LIST|ROOT" >/dev/null 2>&1
}

wait_until() {
    for _ in $(seq 100); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}

port_closed() { ! port_open; }

"$tidelock" &
pid=$!
trap 'kill "$pid" 2>/dev/null || true' EXIT

window=$(xdotool search --sync --onlyvisible --name '^Tidelock$' | head -n 1)
xdotool windowfocus --sync "$window"
port_closed || fail "port 12345 is open before the server was started"

# From the host box, the fifth Tab lands on the share server button.
xdotool key --delay 100 Tab Tab Tab Tab Tab space
xdotool search --sync --onlyvisible --name '^Set Password$' >/dev/null
xdotool type --delay 30 "$password"
xdotool key Return

wait_until port_open || fail "the share server did not start"
reply=$(share_request "LIST|ROOT")
[ "$reply" = $'{\n    "root": "/"\n}' ] || fail "unexpected root reply: $reply"
listing=$(share_request "LIST|$password|/")
[ "${listing:0:1}" = "[" ] || fail "the typed password is not the share password: $listing"

sleep 0.3
import -window "$window" "$screenshot"

xdotool windowfocus --sync "$window"
xdotool key space
wait_until port_closed || fail "the share server did not stop"

kill "$pid"
wait "$pid" 2>/dev/null || true
trap - EXIT
echo "PASS: started from the keyboard, answered, stopped; screenshot in $screenshot"
