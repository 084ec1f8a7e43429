#!/usr/bin/env bash
# Runs a test program in a D-Bus session of its own with an unlocked Secret
# Service keyring under $HOME, so keychain tests never touch the user's real
# keyring.
#   with-keyring.sh PROGRAM [ARGS...]
set -euo pipefail
mkdir -p "$HOME/.cache" "$HOME/.local/share/keyrings" "$HOME/.runtime"
chmod 700 "$HOME/.runtime"
export XDG_RUNTIME_DIR="$HOME/.runtime"
exec dbus-run-session -- bash -c '
    eval "$(printf "keyring-test" | gnome-keyring-daemon --unlock --components=secrets)"
    export GNOME_KEYRING_CONTROL
    exec "$@"' keyring "$@"
