#!/usr/bin/env bash
# Runs a test program under an X server of its own (Xvfb on a free display),
# with Qt on the xcb platform, so GUI tests drive real windows without
# touching the user's display, and a runtime folder of its own under $HOME.
# Combines with with-keyring.sh in either order (both use $HOME/.runtime).
#   with-xvfb.sh PROGRAM [ARGS...]
set -euo pipefail
# A runtime folder of its own: without it every test falls back to the one
# Qt makes under the temporary folder, and one test's program answers
# another's socket there.
mkdir -p "$HOME/.runtime"
chmod 700 "$HOME/.runtime"
export XDG_RUNTIME_DIR="$HOME/.runtime"
fdfile="$(mktemp "$HOME/.xvfb-display.XXXXXX")"
exec 3>"$fdfile"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -auth /dev/null >/dev/null 2>&1 &
xvfb=$!
exec 3>&-
trap 'kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; rm -f "$fdfile"' EXIT
for _ in $(seq 1 100); do
    [ -s "$fdfile" ] && break
    kill -0 "$xvfb" 2>/dev/null || { echo "with-xvfb: Xvfb did not start" >&2; exit 1; }
    sleep 0.1
done
display="$(head -n1 "$fdfile")"
[ -n "$display" ] || { echo "with-xvfb: no display from Xvfb" >&2; exit 1; }
export DISPLAY=":$display"
export QT_QPA_PLATFORM=xcb
"$@"
