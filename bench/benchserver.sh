# Sourced by the command-line benchmarks: a work folder of the run's own, a
# user with a fresh password, brennova-testserver serving a data folder on
# loopback, and a home whose .netrc logs that user in. The caller has
# `set -euo pipefail`.

# Makes $work (removed at exit, after the server is stopped), $user and
# $password.
bench_work() {
    work="$(mktemp -d)"
    pid=""
    trap bench_cleanup EXIT
    user=bench
    password="bench-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
}

bench_cleanup() {
    if [ -n "$pid" ]; then kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
    rm -rf "$work"
}

# Starts the server $1 on a free port over $work/data, which it reads as it
# starts, and waits up to $2 seconds for its address: sets $pid and $url.
bench_start_server() {
    mkfifo "$work/server.out"
    "$1" --port 0 --user "$user:$password" --data "$work/data" > "$work/server.out" &
    pid=$!
    local line
    read -r -t "$2" line < "$work/server.out"
    url="${line#listening on }"
}

# A home of the run's own under $work/home, whose .netrc logs $user in.
bench_home() {
    export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share" XDG_CACHE_HOME="$work/home/.cache"
    mkdir -p "$HOME"
    printf 'machine 127.0.0.1 login %s password %s\n' "$user" "$password" > "$HOME/.netrc"
    chmod 600 "$HOME/.netrc"
}
