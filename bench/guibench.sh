# Sourced by the benchmarks of the GUI program (gui-vs-cmd.sh,
# quit-during-comparison.sh): the run inside an X server and a keyring of
# its own, brennova-testserver on loopback with a user of a fresh password,
# the home's .netrc that logs that user in, trees of small old files, a
# slow disk on request, and the median. The caller has `set -euo pipefail`
# and sets $repo and $bin.

# Runs the calling script anew inside an X server and a keyring of its own,
# in a fresh work folder (removed at exit unless KEEP=1) that is also its
# home, once the programs it names exist; exits with the script's status.
# Inside (GUI_BENCH_INSIDE=1) it returns and sets $work.
#   gui_bench_enter "$@" -- program...
gui_bench_enter() {
    local args=() p
    while [ "$#" -gt 0 ] && [ "$1" != -- ]; do
        args+=("$1")
        shift
    done
    [ "$#" -gt 0 ] && shift
    if [ "${GUI_BENCH_INSIDE:-}" = 1 ]; then
        work="$GUI_BENCH_WORK"
        return 0
    fi
    for p in "$@" "$(command -v Xvfb)" "$(command -v curl)" "$(command -v dbus-run-session)" \
        "$(command -v gnome-keyring-daemon)"; do
        [ -x "$p" ] || { echo "missing: $p (build the programs; run scripts/install-deps.sh)" >&2; exit 1; }
    done
    work="$(mktemp -d)"
    [ "${KEEP:-0}" = 1 ] && echo "keeping $work" >&2 || trap 'rm -rf "$work"' EXIT
    chmod 700 "$work"
    export HOME="$work/home"
    mkdir -p "$HOME"
    local rc=0
    GUI_BENCH_INSIDE=1 GUI_BENCH_WORK="$work" "$repo/test/common/with-xvfb.sh" "$repo/test/common/with-keyring.sh" \
        "${BASH_SOURCE[${#BASH_SOURCE[@]} - 1]}" "${args[@]}" || rc=$?
    exit "$rc"
}

# Starts the server $1 on a free port with a user of a fresh password, its
# request log in $work/requests.log, and writes the .netrc that logs that
# user in: sets $user, $password, $server_pid, $url and $dav. The caller
# stops $server_pid.
gui_bench_start_server() {
    user=bench
    password="bench-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
    mkfifo "$work/server.out"
    "$1" --port 0 --user "$user:$password" --log "$work/requests.log" > "$work/server.out" &
    server_pid=$!
    local line
    read -r -t 60 line < "$work/server.out"
    url="${line#listening on }"
    dav="$url/remote.php/dav/files/$user"
    # The programs and curl read the login from it, so the password stays
    # out of the process list.
    printf 'machine 127.0.0.1 login %s password %s\n' "$user" "$password" > "$HOME/.netrc"
    chmod 600 "$HOME/.netrc"
}

# Makes a server folder below the user's root.
gui_bench_mkcol() { curl --silent --show-error --fail --netrc-file "$HOME/.netrc" -X MKCOL "$dav/$1" > /dev/null; }

# A tree of $2 files of $3 bytes each below $1, in folders of 100 named
# d000, d001 ..., the files f00000$4, f00001$4 ...; random content, an hour
# old, so that nothing waits for them to settle.
gui_bench_make_tree() {
    python3 - "$1" "$2" "$3" "$4" <<'PY'
import os, random, sys, time
root, n, size, suffix = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
rnd = random.Random(1)
old = time.time() - 3600
for i in range(n):
    d = os.path.join(root, "d%03d" % (i // 100))
    os.makedirs(d, exist_ok=True)
    p = os.path.join(d, "f%05d%s" % (i, suffix))
    with open(p, "wb") as f:
        f.write(rnd.randbytes(size))
    os.utime(p, (old, old))
PY
}

# With SLOW_SYNC_MS set, a slow disk for the GUI program: every fsync and
# fdatasync it makes waits that many milliseconds (bench/slowsync.c, built
# here). Sets $gui_preload, what the program is started with as LD_PRELOAD
# (empty without a slow disk); with SLOW_SYNC_LOG set the syncs are noted
# there.
gui_bench_slow_disk() {
    gui_preload=""
    [ -n "${SLOW_SYNC_MS:-}" ] || return 0
    command -v cc > /dev/null || { echo "missing: cc (for the slow disk of SLOW_SYNC_MS)" >&2; exit 1; }
    cc -shared -fPIC -O2 -o "$work/slowsync.so" "$repo/bench/slowsync.c" -ldl
    gui_preload="$work/slowsync.so"
    echo "slow disk: every sync of the GUI program waits $SLOW_SYNC_MS ms" >&2
}

# Waits while the program runs until a condition holds. The Python code on
# standard input defines check(*args), which is called every $2 seconds
# with the arguments after $3 (strings). Succeeds once check returns true;
# fails once process $1 has ended (or only waits to be reaped) or after $3
# seconds.
#   gui_bench_wait_for pid interval timeout [args...] <<'PY' ... PY
gui_bench_wait_for() {
    local check
    check="$(cat)"
    python3 - "$check" "$@" <<'PY'
import sys, time
code, pid, interval, timeout = sys.argv[1], sys.argv[2], float(sys.argv[3]), float(sys.argv[4])
scope = {}
exec(code, scope)
check = scope["check"]
def ended():
    try:
        with open("/proc/%s/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True
deadline = time.monotonic() + timeout
while time.monotonic() < deadline:
    if check(*sys.argv[5:]):
        sys.exit(0)
    if ended():
        sys.exit(1)
    time.sleep(interval)
sys.exit(1)
PY
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
