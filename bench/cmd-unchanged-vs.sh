#!/usr/bin/env bash
# A run of brennovacmd over a large unchanged tree, one build against
# another (the baseline), both talking to the same brennova-testserver on
# loopback. Each build first downloads the tree into a folder of its own;
# then farm-bench times the two unchanged runs in turn (A B A B ...) and
# prints the ratio A/B pair by pair, wall and CPU.
# Usage: bench/cmd-unchanged-vs.sh <bin dir A> <bin dir B> [files (default 100000)] [runs (default 10)]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/benchserver.sh"

a="${1:?bin dir of the build measured}"
b="${2:?bin dir of the baseline build}"
files="${3:-100000}"
runs="${4:-10}"
server="$a/brennova-testserver"
for p in "$a/brennovacmd" "$b/brennovacmd" "$server" "$(command -v farm-bench)"; do
    [ -x "$p" ] || { echo "missing: $p" >&2; exit 1; }
done

bench_work

# The tree on the server: 100 files a folder, 64 bytes each.
echo "creating $files files" >&2
python3 - "$work/data/$user/tree" "$files" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    d = os.path.join(root, "d%04d" % (i // 100))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%06d.txt" % i), "wb") as f:
        f.write(b"x" * 64)
PY
bench_start_server "$server" 120
bench_home
mkdir -p "$work/a" "$work/b"

run() { "$1/brennovacmd" --silent --non-interactive -n --path /tree "$2" "$url"; }
for side in a b; do
    dir="$a"; [ "$side" = b ] && dir="$b"
    echo "downloading with $dir" >&2
    # The first unchanged run may still settle things (folder times).
    run "$dir" "$work/$side" > /dev/null 2>&1 || run "$dir" "$work/$side" > /dev/null 2>&1
    run "$dir" "$work/$side" > /dev/null 2>&1
    [ "$(find "$work/$side" -name 'f*.txt' | wc -l)" = "$files" ] || { echo "the download with $dir is incomplete" >&2; exit 1; }
done

farm-bench -n "$runs" --timeout 3600 \
    --vs "$b/brennovacmd --silent --non-interactive -n --path /tree $work/b $url" \
    -- "$a/brennovacmd" --silent --non-interactive -n --path /tree "$work/a" "$url"
