#!/usr/bin/env bash
# Copies a tree into brennova-testserver with rclone's plain WebDAV remote,
# back out again, and checks that nothing differs.
# Usage: rclone.sh <path to brennova-testserver>
set -euo pipefail
source "$(dirname "$0")/startserver.sh" "$1" rc:rc-pw

# A small tree with the names that trip up servers: blanks, non-ASCII,
# percent and plus signs, a nested folder and one file above the in-memory
# body limit of the HTTP front end.
src="$work/src"
mkdir -p "$src/a/b c/deep" "$src/ünïcødé"
head -c 5000000 /dev/urandom > "$src/a/big.bin"
printf 'hello\n' > "$src/a/b c/x y.txt"
printf 'percent\n' > "$src/a/100%.txt"
printf 'plus\n' > "$src/a/1+1=2.txt"
printf '' > "$src/a/b c/deep/empty.txt"
for i in $(seq 1 30); do printf '%s\n' "$i" > "$src/ünïcødé/f$i.txt"; done

export RCLONE_CONFIG=/dev/null
remote=":webdav,url='$url/remote.php/dav/files/rc',vendor=other,user=rc,pass=$(rclone obscure rc-pw):"
rclone copy "$src" "${remote}tree"
rclone copy "${remote}tree" "$work/back"
rclone check "$src" "${remote}tree"
diff -r "$src" "$work/back"
# The files are kept on disk as they are, under DIR/NAME/.
diff -r "$src" "$work/data/rc/tree"

kill -TERM "$pid"
wait "$pid"
pid=""
echo "rclone round trip: no difference"
