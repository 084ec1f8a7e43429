#!/usr/bin/env bash
# Runs litmus' basic, copymove and props suites against brennova-testserver.
# Usage: litmus.sh <path to brennova-testserver>
set -euo pipefail
source "$(dirname "$0")/startserver.sh" "$1" litmus:litmus-pw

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
