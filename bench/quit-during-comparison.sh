#!/usr/bin/env bash
# How long brennova takes to end after "brennova --quit" while its four
# folders compare afresh (the first runs after each folder was lost and
# found again: every server folder listed, every local file read), against
# the same quit with the same four folders idle, same server, same run.
#
# The program runs as a user runs it: its own configuration (account set-up
# from the command line, password in a keyring of its own) on an X server of
# its own, against brennova-testserver on loopback, four folders of many
# small files each (default 3000 files of 4 KiB). It is started in a session
# of its own, so that whatever it starts (the picture decoder server and its
# children) is found afterwards: the time runs from the start of the
# "brennova --quit" that asks it to end to the end of the last process of its
# session. A process of its session still there 10 s after the quit counts as
# left behind (and is then ended by the benchmark).
#
# Prints every round, the medians and the ratio "quit while comparing" /
# "quit while idle". Target: the quit while comparing ends within 1 s, no
# process is left, and the ratio stays near 1.
#
# A slow disk: with SLOW_SYNC_MS=200 every fsync and fdatasync of the
# program waits 200 ms first (bench/slowsync.c, preloaded); SLOW_SYNC_LOG=file
# notes each sync there, with its thread and file.
#
# Usage: bench/quit-during-comparison.sh [bin dir (default build/bin)] [files per folder (default 3000)]
#                                        [rounds (default 3)] [bytes per file (default 4096)]
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="$(cd "${1:-$repo/build/bin}" && pwd)"
files="${2:-3000}"
rounds="${3:-3}"
bytes="${4:-4096}"
gui="$bin/brennova"
server="$bin/brennova-testserver"
folders=4
export LD_LIBRARY_PATH="$bin${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
source "$repo/bench/guibench.sh"

gui_bench_enter "$bin" "$files" "$rounds" "$bytes" -- "$gui" "$server" "$(command -v setsid)"

server_pid=""
gui_pid=""
conf="$work/config"
logs="$work/logs"
export XDG_DATA_HOME="$work/data"
gui_bench_slow_disk

# The processes of the program's session (its own id is the session's).
session_pids() { ps -o pid= -s "$1" 2> /dev/null || true; }
stop_session() {
    local sid="$1" p
    [ -n "$sid" ] || return 0
    for p in $(session_pids "$sid"); do kill -KILL "$p" 2>/dev/null || true; done
    wait "$sid" 2>/dev/null || true
}
cleanup() {
    stop_session "$gui_pid"
    if [ -n "$server_pid" ]; then
        kill -TERM "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
}
trap cleanup EXIT

gui_bench_start_server "$server"
for k in $(seq 1 "$folders"); do
    gui_bench_mkcol "f$k"
done

# The account and its first folder come from the program's own set-up; the
# other folders are added to its configuration as the first one is kept.
timeout 120 "$gui" --confdir "$conf" --logdir "$logs" --serverurl "$url" --userid "$user" --apppassword "$password" \
    --localdirpath "$work/f1" --remotedirpath "/f1" > "$work/setup.out" 2>&1 \
    || { echo "brennova's account set-up failed:" >&2; tail -20 "$work/setup.out" >&2; exit 1; }
python3 - "$conf/brennova.cfg" "$work" "$folders" <<'PY'
import re, sys
cfg, work, folders = sys.argv[1], sys.argv[2], int(sys.argv[3])
lines = open(cfg, encoding="utf-8").read().splitlines()
first = [l for l in lines if re.match(r"^[^\\=]+\\Folders\\0\\", l)]
if not first:
    sys.exit("no folder in " + cfg)
out = list(lines)
at = max(i for i, l in enumerate(lines) if l in first) + 1
added = []
for k in range(2, folders + 1):
    for l in first:
        key, value = l.split("=", 1)
        key = re.sub(r"^([^\\]+\\Folders\\)0\\", r"\g<1>%d\\" % (k - 1), key)
        if key.endswith("\\localPath") or key.endswith("\\targetPath"):
            value = re.sub(r"/f1(/?)$", r"/f%d\1" % k, value)
        added.append(key + "=" + value)
out[at:at] = added
open(cfg, "w", encoding="utf-8").write("\n".join(out) + "\n")
PY

# The trees, made once the set-up has found the first folder empty.
echo "creating $folders folders of $files files" >&2
for k in $(seq 1 "$folders"); do
    gui_bench_make_tree "$work/f$k" "$files" "$bytes" .bin
done

# Waits until the folders' runs have ended: "Syncrun finished" at least $1
# times in all their sync-run logs, or (a run cut short by a quit ends
# without it) no new line in them for 10 s.
wait_for_runs() {
    gui_bench_wait_for "$gui_pid" 0.05 600 "$XDG_DATA_HOME" "$1" <<'PY'
import glob, os, time
last, still = None, time.monotonic()
def check(data, want):
    global last, still
    logs = glob.glob(os.path.join(glob.escape(data), "**", "*_sync.log"), recursive=True)
    done, size = 0, 0
    for log in logs:
        with open(log, "rb") as f:
            content = f.read()
            done += content.count(b"Syncrun finished")
            size += len(content)
    if done >= int(want):
        return True
    if size != last:
        last, still = size, time.monotonic()
    elif time.monotonic() - still > 10:
        return True
    return False
PY
}

start_gui() {
    logs="$work/logs-$(date +%s%N)"
    LD_PRELOAD="$gui_preload" setsid "$gui" --confdir "$conf" --logdir "$logs" > "$work/gui.out" 2>&1 &
    gui_pid=$!
}

# Asks the running program to quit and prints the seconds from the start
# of "brennova --quit" to the end of the last process of the program's
# session, then the number of its processes still there 10 s after the quit.
quit_and_time() {
    python3 - "$gui" "$conf" "$work/quit-logs" "$gui_pid" <<'PY'
import os, subprocess, sys, time
gui, conf, logs, sid = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
def session():
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        # A zombie has ended; its parent (the benchmark) reaps it.
        if int(fields[3]) == sid and fields[0] != "Z":
            found.append(int(name))
    return found
start = time.monotonic()
subprocess.run([gui, "--confdir", conf, "--logdir", logs, "--quit"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
end = None
while time.monotonic() - start < 10:
    if not session():
        end = time.monotonic()
        break
    time.sleep(0.002)
left = session()
print("%.3f %d" % ((end if end is not None else time.monotonic()) - start, len(left)))
PY
    stop_session "$gui_pid"
    gui_pid=""
}

# Every folder's first run uploads its tree.
start_gui
runs=$folders
wait_for_runs "$runs" || { echo "the first runs did not end:" >&2; tail -20 "$work/gui.out" >&2; exit 1; }

# Waits until the server's request log, past its first $1 lines, shows a
# folder below a synchronised folder's root listed: only a comparison afresh
# lists those when nothing changed.
wait_for_comparison() {
    gui_bench_wait_for "$gui_pid" 0.005 120 "$work/requests.log" "$1" <<'PY'
import re
listing = re.compile(r" PROPFIND /remote\.php/dav/files/[^/]+/f\d+/d\d+ ")
def check(log, skip):
    with open(log, encoding="utf-8", errors="replace") as f:
        lines = f.read().splitlines()[int(skip):]
    return any(listing.search(l) for l in lines)
PY
}

set_afresh() {
    python3 - "$conf/brennova.cfg" <<'PY'
import re, sys
cfg = sys.argv[1]
lines = open(cfg, encoding="utf-8").read().splitlines()
out = []
for l in lines:
    if re.search(r"\\compareAfresh=", l):
        continue
    out.append(l)
    m = re.match(r"^([^\\=]+\\Folders\\\d+\\)localPath=", l)
    if m:
        out.append(m.group(1) + "compareAfresh=true")
open(cfg, "w", encoding="utf-8").write("\n".join(out) + "\n")
PY
}

: > "$work/idle.times"
: > "$work/busy.times"
: > "$work/ratios"
left_total=0
for round in $(seq 1 "$rounds"); do
    # Idle: the program started, every folder's run over, then the quit.
    if [ -z "$gui_pid" ]; then
        start_gui
        runs=$((runs + folders))
        wait_for_runs "$runs" || { echo "the runs did not end:" >&2; tail -20 "$work/gui.out" >&2; exit 1; }
    fi
    read -r idle idle_left < <(quit_and_time)
    # Comparing: the program started afresh, every folder moved away and,
    # once the program has seen it gone (it looks every 2 s), back; the quit
    # once the first of them lists the server folders below its root.
    start_gui
    runs=$((runs + folders))
    wait_for_runs "$runs" || { echo "the runs did not end:" >&2; tail -20 "$work/gui.out" >&2; exit 1; }
    for k in $(seq 1 "$folders"); do mv "$work/f$k" "$work/f$k.away"; done
    sleep 5
    seen="$(wc -l < "$work/requests.log")"
    for k in $(seq 1 "$folders"); do mv "$work/f$k.away" "$work/f$k"; done
    wait_for_comparison "$seen" || { echo "no comparison began:" >&2; tail -20 "$work/gui.out" >&2; exit 1; }
    read -r busy busy_left < <(quit_and_time)
    echo "$idle" >> "$work/idle.times"
    echo "$busy" >> "$work/busy.times"
    awk -v b="$busy" -v i="$idle" 'BEGIN { printf "%.3f\n", b / i }' >> "$work/ratios"
    left_total=$((left_total + idle_left + busy_left))
    printf 'round %d: quit idle %6.3f s (%d left)   quit while comparing %6.3f s (%d left)   ratio %.2f\n' \
        "$round" "$idle" "$idle_left" "$busy" "$busy_left" "$(tail -n1 "$work/ratios")"
done

echo
printf '%-62s %8.3f s\n' "quit with $folders idle folders of $files files (median)" "$(median < "$work/idle.times")"
printf '%-62s %8.3f s\n' "quit with the $folders folders comparing afresh (median)" "$(median < "$work/busy.times")"
printf '%-62s %8.2f\n' "median of the rounds' ratios comparing / idle" "$(median < "$work/ratios")"
printf '%-62s %8d\n' "processes of the program left 10 s after a quit, all rounds" "$left_total"
