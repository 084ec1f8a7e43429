#!/usr/bin/env bash
# Demo: builds brennovacmd and brennova-testserver, starts the test server on
# a free loopback port with a demo account, and synchronises a small demo
# folder with it in both directions, then once more to show that an
# unchanged tree transfers nothing. Everything lives in a temporary folder
# that is removed at the end (set KEEP=1 to keep it).
# Run scripts/install-deps.sh first on a fresh machine.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$repo/build}"

echo "== Building brennovacmd and brennova-testserver in $build"
cmake -S "$repo" -B "$build" -G Ninja > /dev/null
cmake --build "$build" --target brennovacmd brennova-testserver > /dev/null
cmd="$build/bin/brennovacmd"
server="$build/bin/brennova-testserver"

work="$(mktemp -d)"
pid=""
cleanup() {
    if [ -n "$pid" ]; then kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
    if [ "${KEEP:-0}" = 1 ]; then echo "(kept $work)"; else rm -rf "$work"; fi
}
trap cleanup EXIT

user=demo
password="demo-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"

mkfifo "$work/server.out"
"$server" --port 0 --user "$user:$password" --data "$work/server" --log "$work/requests.log" > "$work/server.out" &
pid=$!
read -r -t 20 line < "$work/server.out"
url="${line#listening on }"
dav="$url/remote.php/dav/files/$user"
echo "== Test server for user '$user' at $url"

# The console program reads the login from a netrc file, so the password
# shows neither on its command line nor in the process list. A home folder
# of its own keeps the demo away from the user's settings.
export HOME="$work/home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache"
mkdir -p "$HOME"
printf 'machine 127.0.0.1 login %s password %s\n' "$user" "$password" > "$HOME/.netrc"
chmod 600 "$HOME/.netrc"
netrc_curl=(--silent --show-error --fail --netrc-file "$HOME/.netrc")

local_dir="$work/local"
mkdir -p "$local_dir/Documents/Notes" "$local_dir/Photos"
printf 'Hello from the local side\n' > "$local_dir/hello.txt"
printf 'Meeting at ten\n' > "$local_dir/Documents/Notes/monday.txt"
head -c 300000 /dev/urandom > "$local_dir/Photos/holiday.jpg"

# The server side gets a folder and a file of its own.
curl "${netrc_curl[@]}" -X MKCOL "$dav/FromServer" > /dev/null
printf 'Written on the server\n' | curl "${netrc_curl[@]}" -T - "$dav/FromServer/welcome.txt" > /dev/null

summary() {
    # WebDAV requests of the run, by method, from the server's request log;
    # the two set-up requests of each run (capabilities, user) are left out.
    local from="$1"
    tail -n +"$from" "$work/requests.log" | awk '$3 ~ /^\/remote\.php\/dav\// { n[$2]++ } END { for (m in n) printf "   %-9s %d\n", m, n[m] }' | sort
}

run() {
    local from=$(( $(wc -l < "$work/requests.log") + 1 ))
    local rc=0
    "$cmd" --silent --non-interactive -n "$local_dir" "$url" || rc=$?
    echo "   brennovacmd exit code: $rc; WebDAV requests by method:"
    summary "$from"
    transfers=$(tail -n +"$from" "$work/requests.log" | awk '$2 ~ /^(GET|PUT|POST|MOVE|DELETE|MKCOL)$/ && $3 ~ /^\/remote\.php\/dav\//' | wc -l)
    echo "   requests that transfer, move or delete (a bulk POST carries several files): $transfers"
    return "$rc"
}

echo
echo "== First run: the local tree goes up, the server's folder comes down"
run
echo
echo "Local folder now holds:"
(cd "$local_dir" && find . -path ./.sync_\* -prune -o -type f -print | sed 's|^\./|   |' | sort)
echo "Server now holds:"
(cd "$work/server/$user" && find . -type f | sed 's|^\./|   |' | sort)

echo
echo "== Second run, nothing changed on either side"
run

echo
echo "== A change on each side: a local edit and a file renamed on the server"
printf 'Meeting moved to eleven\n' > "$local_dir/Documents/Notes/monday.txt"
curl "${netrc_curl[@]}" -X MOVE -H "Destination: $dav/FromServer/welcome-renamed.txt" "$dav/FromServer/welcome.txt" > /dev/null
run
echo "   server copy of monday.txt: $(cat "$work/server/$user/Documents/Notes/monday.txt")"
echo "   local FromServer folder: $(ls "$local_dir/FromServer")"
