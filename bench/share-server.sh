# Sourced by the benchmark scripts: starts and stops share-server-fixture and nginx.
# start_share_server BUILD_DIR WORKDIR PASSWORD LOGFILE sets SHARE_PID and SHARE_STDIN (a fifo
# held open by this shell: closing it would stop the server). With SERVER_CPU set, the server
# runs on that core alone.

start_share_server() {
    local build=$1 workdir=$2 password=$3 log=$4
    local fifo pin=()
    [ -n "${SERVER_CPU:-}" ] && pin=(taskset -c "$SERVER_CPU")
    fifo=$(mktemp -u "$workdir/.stdin.XXXXXX")
    mkfifo "$fifo"
    (cd "$workdir" && exec "${pin[@]}" "$build/tests/share-server-fixture" <"$fifo" >"$log.out" 2>"$log") &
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

# start_nginx WORKDIR ROOT PORT sets NGINX_PID (the master) and NGINX_WORKER: one worker, with
# sendfile and tcp_nopush as nginx serves files by default in production set-ups, and a JSON
# autoindex under /list/. With SERVER_CPU set, nginx runs on that core alone.
start_nginx() {
    local dir=$1 root=$2 port=$3 pin=()
    [ -n "${SERVER_CPU:-}" ] && pin=(taskset -c "$SERVER_CPU")
    mkdir -p "$dir/logs"
    cat >"$dir/nginx.conf" <<CONF
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/logs/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    default_type application/octet-stream;
    client_body_temp_path $dir/body;
    proxy_temp_path $dir/proxy;
    fastcgi_temp_path $dir/fastcgi;
    uwsgi_temp_path $dir/uwsgi;
    scgi_temp_path $dir/scgi;
    server {
        listen 127.0.0.1:$port;
        root $root;
        location /list/ { autoindex on; autoindex_format json; }
    }
}
CONF
    "${pin[@]}" nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/logs/error.log" -g 'daemon off;' &
    NGINX_PID=$!
    NGINX_WORKER=
    local i
    for i in $(seq 100); do
        NGINX_WORKER=$(pgrep -P "$NGINX_PID" | head -1 || true)
        [ -n "$NGINX_WORKER" ] && [ -n "$(ss -Hltn "sport = :$port")" ] && return 0
        sleep 0.05
    done
    echo "nginx did not start:" >&2
    cat "$dir/logs/error.log" >&2
    return 1
}

stop_nginx() {
    [ -n "${NGINX_PID:-}" ] || return 0
    kill -TERM "$NGINX_PID" 2>/dev/null || true
    wait "$NGINX_PID" 2>/dev/null || true
    NGINX_PID=
}

# Pins servers to one core and a single client to the next, several clients to the cores after
# the server's (as long as the machine has them): a server and its client never take turns on a
# core.
choose_cpus() {
    local cores
    cores=$(nproc)
    if [ "$cores" -ge 3 ]; then
        SERVER_CPU=${SERVER_CPU:-1}
        CLIENT_CPU=${CLIENT_CPU:-2}
        CLIENT_CPUS=${CLIENT_CPUS:-2-$((cores - 1))}
    elif [ "$cores" -eq 2 ]; then
        SERVER_CPU=${SERVER_CPU:-0}
        CLIENT_CPU=${CLIENT_CPU:-1}
        CLIENT_CPUS=${CLIENT_CPUS:-1}
    fi
}

# client COMMAND... runs one client on its core; clients COMMAND... on the clients' cores.
client() { ${CLIENT_CPU:+taskset -c "$CLIENT_CPU"} "$@"; }
clients() { ${CLIENT_CPUS:+taskset -c "$CLIENT_CPUS"} "$@"; }

# Prints field (VmRSS, VmHWM) of /proc/PID/status in KiB.
proc_kib() {
    awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"
}

# Statistics of a list of numbers (one per line): median, minimum, maximum.
median() { grep . | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
minimum() { grep . | sort -n | head -1; }
maximum() { grep . | sort -n | tail -1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
