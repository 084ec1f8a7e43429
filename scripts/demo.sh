#!/usr/bin/env bash
# Demo: builds brennovacmd and brennova-testserver, starts the test server on
# a free loopback port with a demo account, and synchronises a small demo
# folder with it in both directions, then once more to show that an
# unchanged tree transfers nothing. Everything lives in a temporary folder
# that is removed at the end (set KEEP=1 to keep it).
#
# With --gui it shows the GUI program instead: the test server as above, and
# brennova on the user's display with the demo account and a synchronised
# folder in a temporary configuration, the password in the keychain. It runs
# until the program quits (the tray's Exit) or Ctrl-C, then removes the
# program, the server, the keychain entries and the temporary folder.
# Run scripts/install-deps.sh first on a fresh machine.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$repo/build}"

# --- The GUI demo -----------------------------------------------------------

gui_pid=""
gui_server_pid=""
gui_work=""
gui_url=""
gui_conf=""

# Stops a process of ours: politely first, for good after ten seconds.
gui_stop() {
    local p="$1"
    [ -n "$p" ] || return 0
    kill -TERM "$p" 2>/dev/null || true
    for _ in $(seq 1 50); do
        kill -0 "$p" 2>/dev/null || break
        sleep 0.2
    done
    kill -KILL "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
}

# The program keeps the password in the keychain under the service
# "Brennova" and a key made of the program name, the login (with a suffix
# for the account's other secrets), the account URL and the account's
# identifier. Only these exact entries are removed: the URL carries the demo
# server's own port, so no other entry matches.
gui_clear_keychain() {
    [ -n "$gui_url" ] || return 0
    if ! command -v secret-tool > /dev/null; then
        echo "(secret-tool is missing: remove the keychain entries of $gui_url by hand)" >&2
        return 0
    fi
    local url="$gui_url" id=0 stored
    if [ -n "$gui_conf" ] && [ -f "$gui_conf/brennova.cfg" ]; then
        stored="$(sed -n 's/^\([^\\/]*\)\\url=.*/\1/p' "$gui_conf/brennova.cfg" | head -n1)"
        [ -n "$stored" ] && id="$stored"
        stored="$(sed -n 's/^[^\\/]*\\url=//p' "$gui_conf/brennova.cfg" | head -n1)"
        [ -n "$stored" ] && url="$stored"
    fi
    case "$url" in */) ;; *) url="$url/" ;; esac
    local name
    for name in demo demo_app-password demo_e2e-certificate demo_e2e-private demo_e2e-mnemonic; do
        secret-tool clear server Brennova user "Brennova_$name:$url:$id" 2>/dev/null || true
    done
}

# The end of the program's newest log file (older ones are compressed).
gui_log_tail() {
    local f newest=""
    for f in "$1"/*; do
        case "$f" in *.gz) continue ;; esac
        [ -f "$f" ] || continue
        if [ -z "$newest" ] || [ "$f" -nt "$newest" ]; then newest="$f"; fi
    done
    [ -z "$newest" ] || tail -n 20 "$newest" >&2
}

gui_cleanup() {
    gui_stop "$gui_pid"
    gui_clear_keychain
    gui_stop "$gui_server_pid"
    if [ -n "$gui_work" ] && [ "${KEEP:-0}" = 1 ]; then
        echo "== Demo ended; the program, the server and the keychain entries are removed (kept $gui_work)"
        return
    fi
    [ -z "$gui_work" ] || rm -rf "$gui_work"
    echo "== Demo ended; what it made is removed"
}

gui_demo() {
    local gui="$build/bin/brennova" server="$build/bin/brennova-testserver"
    # A tree that holds both programs is used as it is; otherwise the two
    # targets are built (and the tree configured first when it is new).
    if [ -x "$gui" ] && [ -x "$server" ]; then
        echo "== Using brennova and brennova-testserver in $build/bin"
    else
        echo "== Building brennova and brennova-testserver in $build"
        [ -f "$build/CMakeCache.txt" ] || cmake -S "$repo" -B "$build" -G Ninja > /dev/null
        cmake --build "$build" --target brennova brennova-testserver > /dev/null
    fi
    if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
        echo "demo.sh --gui needs a display (DISPLAY or WAYLAND_DISPLAY)" >&2
        exit 1
    fi

    trap gui_cleanup EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    gui_work="$(mktemp -d)"
    chmod 700 "$gui_work"
    echo "== Temporary folder: $gui_work"

    local user=demo password
    password="demo-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"

    # The test server takes its user on the command line; it is a tool for
    # tests and demonstrations, and this password opens only this server.
    mkfifo "$gui_work/server.out"
    "$server" --port 0 --user "$user:$password" --data "$gui_work/server" --log "$gui_work/requests.log" \
        > "$gui_work/server.out" &
    gui_server_pid=$!
    local line
    read -r -t 20 line < "$gui_work/server.out"
    gui_url="${line#listening on }"
    echo "== Test server for user '$user' at $gui_url (process $gui_server_pid)"

    # The server side starts with a folder and a file of its own; curl reads
    # the login from a netrc file, so the password stays out of the process
    # list.
    local netrc="$gui_work/netrc" dav="$gui_url/remote.php/dav/files/$user"
    printf 'machine 127.0.0.1 login %s password %s\n' "$user" "$password" > "$netrc"
    chmod 600 "$netrc"
    curl --silent --show-error --fail --netrc-file "$netrc" -X MKCOL "$dav/FromServer" > /dev/null
    printf 'Written on the server\n' | curl --silent --show-error --fail --netrc-file "$netrc" -T - \
        "$dav/FromServer/welcome.txt" > /dev/null

    # The program's own folders (its configuration location, data, cache,
    # the bookmark the account set-up adds, the single-instance socket) all
    # lie in the temporary folder, so a Brennova the user runs is neither
    # touched nor asked to take the demo account. The session bus and the
    # Wayland socket, found through the runtime folder, keep their places.
    if [ -n "${XDG_RUNTIME_DIR:-}" ]; then
        if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && [ -S "$XDG_RUNTIME_DIR/bus" ]; then
            export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"
        fi
        case "${WAYLAND_DISPLAY:-}" in
            "" | /*) ;;
            *) export WAYLAND_DISPLAY="$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY" ;;
        esac
    fi
    export XDG_CONFIG_HOME="$gui_work/xdg/config" XDG_DATA_HOME="$gui_work/xdg/data" \
        XDG_CACHE_HOME="$gui_work/xdg/cache" XDG_RUNTIME_DIR="$gui_work/xdg/runtime"
    mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
    chmod 700 "$XDG_RUNTIME_DIR"

    gui_conf="$gui_work/config"
    local logs="$gui_work/logs" local_dir="$gui_work/Brennova"

    # The account set-up from the command line checks the login, stores the
    # account and its folder, puts the password in the keychain and ends,
    # on a configuration folder that does not exist yet, as a new user's.
    # It opens no window and asks nothing. The program takes the app
    # password only on its command line, so it shows in the process list
    # while this short run lasts.
    echo "== Setting up the demo account and its folder $local_dir"
    local rc=0
    timeout 120 "$gui" --confdir "$gui_conf" --logdir "$logs" \
        --serverurl "$gui_url" --userid "$user" --apppassword "$password" --localdirpath "$local_dir" \
        > "$gui_work/setup.out" 2>&1 &
    gui_pid=$!
    wait "$gui_pid" || rc=$?
    gui_pid=""
    if [ "$rc" != 0 ]; then
        echo "The account set-up failed (exit code $rc):" >&2
        tail -n 5 "$gui_work/setup.out" >&2
        echo "The end of its log:" >&2
        gui_log_tail "$logs"
        exit 1
    fi
    password=""

    # A local file of its own goes up with the first synchronisation.
    printf 'Hello from the local side\n' > "$local_dir/hello.txt"

    "$gui" --confdir "$gui_conf" --logdir "$logs" > "$gui_work/brennova.out" 2>&1 &
    gui_pid=$!
    echo "== Brennova is running (process $gui_pid) with the demo account; its folder is $local_dir"

    local waited=0
    until [ -f "$local_dir/FromServer/welcome.txt" ] && [ -f "$gui_work/server/$user/hello.txt" ]; do
        if ! kill -0 "$gui_pid" 2>/dev/null; then
            echo "Brennova ended before the folder was synchronised; the end of its log:" >&2
            gui_log_tail "$logs"
            exit 1
        fi
        if [ "$waited" -ge 600 ]; then
            echo "The folder was not synchronised within a minute; the end of Brennova's log:" >&2
            gui_log_tail "$logs"
            exit 1
        fi
        sleep 0.1
        waited=$((waited + 1))
    done
    echo "== The demo folder is synchronised: FromServer/welcome.txt came down, hello.txt went up"
    echo
    echo "Open Brennova's window from its icon in the system tray (without a tray the"
    echo "window opens by itself): it shows the account $user and the folder $local_dir."
    echo "Files you put into that folder go to the test server. Choose \"Exit Brennova\""
    echo "in the icon's menu, or press Ctrl-C here, to end the demo."

    rc=0
    wait "$gui_pid" || rc=$?
    gui_pid=""
    echo "== Brennova ended (exit code $rc)"
}

case "${1:-}" in
    "") ;;
    --gui) gui_demo; exit 0 ;;
    *) echo "usage: $0 [--gui]" >&2; exit 2 ;;
esac

# --- The console demo -------------------------------------------------------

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
