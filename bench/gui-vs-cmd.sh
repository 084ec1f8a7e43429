#!/usr/bin/env bash
# The GUI program against the console program on the same tree: the first
# upload of many small files (default 10 000 files of 1 KiB in 100 folders)
# to the same brennova-testserver on loopback, both programs started as a
# user starts them, in turn (console, GUI, console, GUI ...), each round into
# a server folder of its own.
#
# brennova runs as a new user's first start would: a configuration made by
# its own account set-up from the command line (password in a keyring of its
# own), its default logging, its tray window open (without a tray it opens by
# itself and stays open while the files go up) on an X server of its own;
# with "tray" as the fifth argument a system tray runs, as on a desktop, and
# the program starts in it with its window closed. Its time runs from its
# start to the line "Syncrun finished" of the folder's sync-run log;
# brennovacmd's from its start to its exit. After the GUI's last round it
# prints the program's resident memory, then, once the program has settled
# (20 s), the CPU it uses while idle.
#
# Prints every round, the median of each program and the median of the
# per-round ratios brennova / brennovacmd. Target: at most 1.5, with the
# resident memory and the idle CPU no worse than before.
#
# Usage: bench/gui-vs-cmd.sh [bin dir (default build/bin)] [files (default 10000)] [rounds (default 3)]
#                            [idle seconds (default 60)] [window|tray (default window)]
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="$(cd "${1:-$repo/build/bin}" && pwd)"
files="${2:-10000}"
rounds="${3:-3}"
idle="${4:-60}"
mode="${5:-window}"
case "$mode" in window | tray) ;; *) echo "the fifth argument is window or tray" >&2; exit 2 ;; esac
gui="$bin/brennova"
cmd="$bin/brennovacmd"
server="$bin/brennova-testserver"
# The programs of that folder run with its libraries.
export LD_LIBRARY_PATH="$bin${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"

source "$repo/bench/guibench.sh"

gui_bench_enter "$bin" "$files" "$rounds" "$idle" "$mode" -- "$gui" "$cmd" "$server" /usr/bin/time

server_pid=""
wm_pid=""
tray_pid=""
gui_pid=""

stop() {
    local p="$1"
    [ -n "$p" ] || return 0
    kill -TERM "$p" 2>/dev/null || true
    for _ in $(seq 1 100); do
        kill -0 "$p" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
}
cleanup() {
    stop "$gui_pid"
    stop "$tray_pid"
    stop "$wm_pid"
    stop "$server_pid"
}
trap cleanup EXIT

# A window manager, as on a desktop, when one is installed.
if command -v openbox > /dev/null; then
    openbox > /dev/null 2>&1 &
    wm_pid=$!
fi
if [ "$mode" = tray ]; then
    command -v trayer > /dev/null || { echo "missing: trayer (run scripts/install-deps.sh)" >&2; exit 1; }
    trayer --edge bottom --align right --widthtype pixel --width 200 --heighttype pixel --height 32 > /dev/null 2>&1 &
    tray_pid=$!
    sleep 1
fi

# The tree: folders of 100 files of 1 KiB.
tree="$work/tree"
echo "creating $files files" >&2
gui_bench_make_tree "$tree" "$files" 1024 .txt

# The server keeps the files in memory, so what is measured is the clients.
gui_bench_start_server "$server"

# Every file of a round's server folder must have arrived (small files go
# up in bulk requests, so the server's listing is counted).
check_uploaded() {
    local n
    n="$(curl --silent --show-error --fail --netrc-file "$HOME/.netrc" -X PROPFIND -H 'Depth: infinity' "$dav/$1/" \
        | grep -o '<d:href>[^<]*\.txt</d:href>' | wc -l)"
    if [ "$n" -lt "$files" ]; then
        echo "round $1: the server holds $n of $files files" >&2
        exit 1
    fi
}

now() { date +%s.%N; }

# Waits until the sync-run log below a data folder ends with "Syncrun
# finished" and prints the time it saw it; fails when the process ends
# first or after four minutes.
wait_for_sync_end() {
    gui_bench_wait_for "$2" 0.02 240 "$1" <<'PY'
import glob, os, time
log = None
def check(data):
    global log
    if log is None:
        found = glob.glob(os.path.join(glob.escape(data), "**", "*_sync.log"), recursive=True)
        log = found[0] if found else None
    if log is None:
        return False
    with open(log, "rb") as f:
        f.seek(0, os.SEEK_END)
        f.seek(max(0, f.tell() - 400))
        if b"Syncrun finished" in f.read():
            print("%.6f" % time.time())
            return True
    return False
PY
}

# One console round: its whole process, start to exit.
cmd_round() {
    local name="cmd-$1"
    local local_dir="$work/$name"
    gui_bench_mkcol "$name"
    cp -a "$tree" "$local_dir"
    /usr/bin/time -f '%e %M' -o "$work/last" "$cmd" --silent --non-interactive -n --path "/$name" "$local_dir" "$url" \
        > "$work/$name.out" 2>&1 || { echo "brennovacmd failed:" >&2; tail -20 "$work/$name.out" >&2; exit 1; }
    check_uploaded "$name"
    read -r secs _ < "$work/last"
    echo "$secs"
}

# Resident memory of a process in KiB.
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
# CPU ticks (user and system) a process has used.
cpu_ticks() { awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }

# One GUI round: account set-up (not timed), then the program from its
# start to the end of its first sync run. The last round leaves it running
# for the memory and idle figures.
gui_round() {
    local name="gui-$1" keep="$2"
    local conf="$work/$name-config" local_dir="$work/$name" data="$work/$name-data"
    gui_bench_mkcol "$name"
    export XDG_DATA_HOME="$data"
    timeout 120 "$gui" --confdir "$conf" --serverurl "$url" --userid "$user" --apppassword "$password" \
        --localdirpath "$local_dir" --remotedirpath "/$name" > "$work/$name-setup.out" 2>&1 \
        || { echo "brennova's account set-up failed:" >&2; tail -20 "$work/$name-setup.out" >&2; exit 1; }
    cp -a "$tree/." "$local_dir/"
    local start end
    start="$(now)"
    "$gui" --confdir "$conf" > "$work/$name.out" 2>&1 &
    gui_pid=$!
    # The sync-run log lies in the program's data folder; its last line
    # says when the run has ended. One waiter looks at it every 20 ms
    # without starting a process each time: a shell loop of tail and grep
    # kept more than a processor busy beside the program it measures.
    if ! end="$(wait_for_sync_end "$data" "$gui_pid")"; then
        echo "brennova ended early or its sync did not end within four minutes:" >&2
        tail -20 "$work/$name.out" >&2
        exit 1
    fi
    check_uploaded "$name"
    if [ "$keep" != 1 ]; then
        stop "$gui_pid"
        gui_pid=""
    fi
    awk -v s="$start" -v e="$end" 'BEGIN { printf "%.2f\n", e - s }' > "$work/last"
}

: > "$work/cmd.times"
: > "$work/gui.times"
: > "$work/ratios"
for round in $(seq 1 "$rounds"); do
    c="$(cmd_round "$round")"
    last=0
    [ "$round" = "$rounds" ] && last=1
    gui_round "$round" "$last"
    g="$(cat "$work/last")"
    echo "$c" >> "$work/cmd.times"
    echo "$g" >> "$work/gui.times"
    awk -v g="$g" -v c="$c" 'BEGIN { printf "%.3f\n", g / c }' >> "$work/ratios"
    printf 'round %d: brennovacmd %6.2f s   brennova %6.2f s   ratio %.2f\n' "$round" "$c" "$g" "$(tail -n1 "$work/ratios")"
done

cm="$(median < "$work/cmd.times")"
gm="$(median < "$work/gui.times")"
rm_="$(median < "$work/ratios")"
echo
printf '%-58s %8.2f s\n' "first upload of $files files, brennovacmd (median)" "$cm"
printf '%-58s %8.2f s\n' "the same upload, brennova (median)" "$gm"
printf '%-58s %8.2f\n' "median of the rounds' ratios brennova / brennovacmd" "$rm_"

# The GUI of the last round, left running: its memory once the run is over,
# then the CPU it uses idle once it has settled (the run that follows the
# first one included).
printf '%-58s %8d MB\n' "brennova's resident memory after the sync" "$(( $(rss_kib "$gui_pid") / 1024 ))"
sleep 20
t0="$(cpu_ticks "$gui_pid")"
sleep "$idle"
t1="$(cpu_ticks "$gui_pid")"
hz="$(getconf CLK_TCK)"
awk -v t="$((t1 - t0))" -v hz="$hz" -v s="$idle" \
    'BEGIN { printf "%-58s %8.0f ms per minute\n", "brennova idle afterwards, CPU", t * 1000 / hz * 60 / s }'
printf '%-58s %8d MB\n' "brennova's resident memory after the idle time" "$(( $(rss_kib "$gui_pid") / 1024 ))"
