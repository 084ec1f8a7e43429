#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
    # toolchain
    build-essential cmake ninja-build ccache pkg-config
    # Qt 5 and the libraries the client links
    qtbase5-dev qtbase5-dev-tools libqt5svg5-dev libqt5websockets5-dev
    qt5keychain-dev libsqlite3-dev zlib1g-dev libssl-dev libpcre2-dev
    # QML with Quick Controls 2, Kirigami's wheel handler and graphical
    # effects for the tray window
    qtdeclarative5-dev qtquickcontrols2-5-dev qml-module-qtquick2
    qml-module-qtquick-controls2 qml-module-qtquick-layouts
    qml-module-qtquick-window2 qml-module-qtgraphicaleffects
    qml-module-qt-labs-platform qml-module-org-kde-kirigami2
    # the embedded web login page of the setup wizard
    qtwebengine5-dev
    # the message bar of the account page
    libkf5widgetsaddons-dev
    # colour emoji for the user-status page and its emoji picker
    fonts-noto-color-emoji
    # tools the tests and benchmarks call
    sqlite3 openssl coreutils findutils xvfb xauth dbus gnome-keyring
    # an XEmbed system tray and a clicker for the tray tests
    trayer xdotool
    litmus rclone apache2
    # HTTP proxy and keychain inspection for the credentials tests
    tinyproxy libsecret-tools
    # a plain local-socket client for the shell-integration tests
    socat
    # the independent implementation behind the encryption known-answer tests
    python3-cryptography
    # the console program's demo script
    curl
    # reading the virtual-file stand-in's extended attributes in tests
    attr
    # xdg-open, which hands "zv" edit-locally links to the running program
    xdg-utils
    # the debug archive (KArchive) and the ZIP tools its tests and benchmark call
    libkf5archive-dev zip unzip
    # the incoming-call window's ringtone, and sox to make it
    qml-module-qtmultimedia gstreamer1.0-plugins-good sox
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
    echo "install-deps: all packages present"
    exit 0
fi

# Only apt-get needs root: as root it runs directly, otherwise through sudo
# (which asks for the password when it must).
as_root=()
if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo > /dev/null 2>&1; then
        echo "install-deps: root is needed to install: ${missing[*]}" >&2
        echo "install-deps: run this script as root, or install sudo" >&2
        exit 1
    fi
    as_root=(sudo)
fi

echo "install-deps: installing ${missing[*]}"
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
