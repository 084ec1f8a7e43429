# Sourced by the end-to-end scripts: starts brennova-testserver ($1) on a free
# loopback port with the user and password given as NAME:PASSWORD ($2) and any
# further arguments, in a fresh working directory $work whose data folder is
# $work/data. Sets $url and $pid; the server stops and $work goes on exit.
server="$1"
work="$(mktemp -d)"
pid=""
cleanup() {
    if [ -n "$pid" ]; then kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

mkfifo "$work/out"
"$server" --port 0 --user "$2" --data "$work/data" "${@:3}" > "$work/out" &
pid=$!
read -r -t 20 line < "$work/out"
url="${line#listening on }"
case "$url" in http://127.0.0.1:*) ;; *) echo "unexpected start line: $line" >&2; exit 1 ;; esac
