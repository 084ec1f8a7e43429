#!/usr/bin/env bash
# brennovacmd against rclone's plain WebDAV remote, both talking to the same
# brennova-testserver on loopback: the initial download of a tree, a run
# over the unchanged tree, and the initial upload of the same tree. Prints
# wall time and peak memory of each and the ratio brennovacmd / rclone.
# Targets: the no-change run at most 0.5x rclone's time, the initial upload
# and download at most rclone's time.
# Usage: bench/cmd-vs-rclone.sh [bin dir (default build/bin)] [files (default 10000)]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/benchserver.sh"

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="${1:-$repo/build/bin}"
files="${2:-10000}"
cmd="$bin/brennovacmd"
server="$bin/brennova-testserver"
for p in "$cmd" "$server" "$(command -v rclone)" /usr/bin/time; do
    [ -x "$p" ] || { echo "missing: $p (build brennovacmd and brennova-testserver, run scripts/install-deps.sh)" >&2; exit 1; }
done

bench_work

# The tree: folders of 100 small files each, sizes between 1 and 8 KiB.
tree="$work/tree"
echo "creating $files files" >&2
python3 - "$tree" "$files" <<'PY'
import os, random, sys
root, n = sys.argv[1], int(sys.argv[2])
rnd = random.Random(1)
for i in range(n):
    d = os.path.join(root, "d%03d" % (i // 100))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d.txt" % i), "wb") as f:
        f.write(rnd.randbytes(rnd.randint(1024, 8192)))
PY

# The server starts with the tree in place under "down/"; it reads its data
# folder when it starts.
mkdir -p "$work/data/$user/down" "$work/data/$user/up-cmd" "$work/data/$user/up-rclone"
cp -r "$tree/." "$work/data/$user/down/"
bench_start_server "$server" 60
bench_home
export RCLONE_CONFIG=/dev/null
remote=":webdav,url='$url/remote.php/dav/files/$user',vendor=other,user=$user,pass=$(rclone obscure "$password"):"

# Runs a command, records "seconds peak-KiB" in $work/last.
measure() {
    /usr/bin/time -f '%e %M' -o "$work/last" "$@" > "$work/cmd.out" 2>&1 || {
        echo "failed: $*" >&2; tail -20 "$work/cmd.out" >&2; exit 1; }
}
cmd_run() { measure "$cmd" --silent --non-interactive -n --path "$1" "$2" "$url"; }
rclone_run() { measure rclone sync --transfers 6 --checkers 8 "$1" "$2"; }

declare -A secs mem
record() { read -r s m < "$work/last"; secs[$1]=$s; mem[$1]=$m; }

mkdir -p "$work/cmd-down" "$work/rclone-down"
cmd_run /down "$work/cmd-down"; record cmd-download
rclone_run "${remote}down" "$work/rclone-down"; record rclone-download
cmd_run /down "$work/cmd-down"; record cmd-nochange
rclone_run "${remote}down" "$work/rclone-down"; record rclone-nochange
mkdir -p "$work/cmd-up"; cp -r "$tree/." "$work/cmd-up/"
cmd_run /up-cmd "$work/cmd-up"; record cmd-upload
rclone_run "$tree" "${remote}up-rclone"; record rclone-upload

diff -rq "$tree" "$work/cmd-down" --exclude='.sync_*' > /dev/null || { echo "download differs" >&2; exit 1; }
diff -rq "$tree" "$work/data/$user/up-cmd" > /dev/null || { echo "upload differs" >&2; exit 1; }

printf '\n%-16s %12s %12s %14s %14s %8s %8s\n' "run ($files files)" "brennovacmd s" "rclone s" "brennovacmd KiB" "rclone KiB" "ratio" "target"
for run in download nochange upload; do
    target=1.0; [ "$run" = nochange ] && target=0.5
    ratio=$(awk -v a="${secs[cmd-$run]}" -v b="${secs[rclone-$run]}" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
    printf '%-16s %12s %12s %14s %14s %8s %8s\n' "$run" "${secs[cmd-$run]}" "${secs[rclone-$run]}" \
        "${mem[cmd-$run]}" "${mem[rclone-$run]}" "$ratio" "<= $target"
done
