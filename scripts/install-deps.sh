#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Relayvane need.
# Idempotent: when every package is already there it touches nothing; otherwise it runs
# `apt-get update` once and `apt-get install -y` for the missing ones.
set -euo pipefail

usage() {
    cat <<'USAGE'
usage: scripts/install-deps.sh [--help] [--gui|--no-gui] [--test]
  --gui      also install the desktop program's packages (default when a display library is wanted)
  --no-gui   only what the core, the CLI and the service need
  --test     also install the test peers (tinyproxy, squid, ab, Xvfb, browsers, clang for fuzzing, ...)
USAGE
}

want_gui=1
want_test=0
for arg in "$@"; do
    case "$arg" in
        --help|-h) usage; exit 0 ;;
        --gui) want_gui=1 ;;
        --no-gui) want_gui=0 ;;
        --test) want_test=1 ;;
        *) echo "install-deps: unknown option '$arg'" >&2; usage >&2; exit 2 ;;
    esac
done

pkgs=(
    build-essential g++ cmake ninja-build ccache pkg-config git
    qt6-base-dev qt6-base-dev-tools libqt6sql6-sqlite
    libcurl4-openssl-dev zlib1g-dev libsqlite3-dev libpq-dev libcpp-httplib-dev libssl-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    tor-geoipdb iso-codes famfamfam-flag-png
    curl
)
# The desktop proxy settings (GSettings through GIO, and the schema they are written against).
pkgs+=(libglib2.0-dev gsettings-desktop-schemas)
# Global hotkeys grab keys on the X root window through xcb (the headless program has them too).
pkgs+=(libxcb1-dev libxcb-keysyms1-dev)
if [ "$want_gui" = 1 ]; then
    # Qt's own texts (the file chooser, context menus) in the interface's languages.
    pkgs+=(libgl-dev qt6-translations-l10n)
    # Qt's wayland platform plugin: the program as a native Wayland client (its menu a popup).
    pkgs+=(qt6-wayland)
fi
# The install tree and the Debian package: gzip for the man pages, dpkg-shlibdeps (dpkg-dev, file)
# for the package's dependencies.
pkgs+=(gzip dpkg-dev file fakeroot)
if [ "$want_test" = 1 ]; then
    # Checks of the installed tree and the package, and the private session bus of the desktop tests.
    pkgs+=(desktop-file-utils appstream man-db groff-base lintian bash-completion dbus)
    pkgs+=(tinyproxy squid apache2-utils xvfb xauth clang libclang-rt-14-dev procps iproute2)
    pkgs+=(firefox-esr chromium xdotool x11-utils trayer)
    # certutil: a test Firefox profile trusts the HTTPS origin's own certificate authority.
    pkgs+=(libnss3-tools)
    # A headless Wayland compositor with its screenshot tool, for the menu as a Wayland popup, and
    # waybar, whose tray is a StatusNotifierItem host that draws the program's D-Bus menu.
    pkgs+=(sway swaybg grim waybar)
    # The AArch64 compile check of the record allocator (scripts/test.sh).
    pkgs+=(g++-aarch64-linux-gnu)
    # The WebSocket origin and the HTTPS origin's certificate of the relay's end-to-end runs (git, for
    # its smart-HTTP clone, is a build package already).
    pkgs+=(python3-websockets openssl)
    # unshare: the full-disk test mounts a small tmpfs in a mount namespace of its own.
    pkgs+=(util-linux)
    # The service's PostgreSQL tests start their own server (initdb, postgres) in a temporary folder.
    pkgs+=(postgresql)
    # SOCKS peers for the relay's SOCKS gateways: dante (SOCKS4 and SOCKS5), microsocks (SOCKS5
    # with a user name and password of its own, without system accounts).
    pkgs+=(dante-server microsocks)
fi

missing=()
for p in "${pkgs[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
        missing+=("$p")
    fi
done
[ "${#missing[@]}" -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

# Peers such as squid and tinyproxy must not start as system services: the tests start their
# own copies on loopback, and a system squid would sit on 3128, the relay's port.
policy=/usr/sbin/policy-rc.d
made_policy=0
if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
    $SUDO chmod +x "$policy"
    made_policy=1
fi
cleanup() { if [ "$made_policy" = 1 ]; then $SUDO rm -f "$policy"; fi; }
trap cleanup EXIT

echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
