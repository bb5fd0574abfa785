# Sourced by the benchmark scripts: starts and stops share-server-fixture.
# start_share_server BUILD_DIR WORKDIR PASSWORD LOGFILE sets SHARE_PID and SHARE_STDIN (a fifo
# held open by this shell: closing it would stop the server).

start_share_server() {
    local build=$1 workdir=$2 password=$3 log=$4
    local fifo
    fifo=$(mktemp -u "$workdir/.stdin.XXXXXX")
    mkfifo "$fifo"
    (cd "$workdir" && exec "$build/tests/share-server-fixture" <"$fifo" >"$log.out" 2>"$log") &
    SHARE_PID=$!
    exec {SHARE_STDIN}>"$fifo"
    rm -f "$fifo"
    printf '%s\n' "$password" >&"$SHARE_STDIN"
    local i
    for i in $(seq 100); do
        grep -q '^listening$' "$log.out" 2>/dev/null && return 0
        kill -0 "$SHARE_PID" 2>/dev/null || break
        sleep 0.05
    done
    echo "share server did not start:" >&2
    cat "$log" >&2
    return 1
}

stop_share_server() {
    [ -n "${SHARE_PID:-}" ] || return 0
    kill -TERM "$SHARE_PID" 2>/dev/null || true
    wait "$SHARE_PID" 2>/dev/null || true
    exec {SHARE_STDIN}>&-
    SHARE_PID=
}

# Prints field (VmRSS, VmHWM) of /proc/PID/status in KiB.
proc_kib() {
    awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"
}
