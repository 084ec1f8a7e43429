#!/usr/bin/env bash
# Runs litmus' basic, copymove and props suites against brennova-testserver.
# Usage: litmus.sh <path to brennova-testserver>
set -euo pipefail
server="$1"
work="$(mktemp -d)"
pid=""
cleanup() {
    if [ -n "$pid" ]; then kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

mkfifo "$work/out"
"$server" --port 0 --user litmus:litmus-pw --data "$work/data" --log "$work/requests.log" > "$work/out" &
pid=$!
read -r -t 20 line < "$work/out"
url="${line#listening on }"
case "$url" in http://127.0.0.1:*) ;; *) echo "unexpected start line: $line" >&2; exit 1 ;; esac

cd "$work"
status=0
for suite in basic copymove props; do
    if ! TESTS="$suite" timeout 120 litmus "$url/remote.php/dav/files/litmus/" litmus litmus-pw > "$work/$suite.txt" 2>&1; then
        status=1
    fi
    cat "$work/$suite.txt"
    grep -q "summary for \`$suite'.* 0 failed" "$work/$suite.txt" || status=1
done

kill -TERM "$pid"
wait "$pid" || { echo "server did not stop cleanly" >&2; status=1; }
pid=""
exit $status
