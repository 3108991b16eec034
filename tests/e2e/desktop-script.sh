# shellcheck shell=bash
# The common start of the desktop scripts (wayland-popup.sh, dbus-menu-shot.sh): their options,
# the three programs of the build folder, and the peers they need. Sourced, not run; the caller
# sets script_name first.
#
#   script_options LAST "$@"  --help prints the caller's header (its lines 2 to LAST); --shot FILE
#                             sets shot; the one argument left is the build folder, which sets
#                             build, program, cli and service
#   need TOOL...              a missing tool ends the script: 1 under CI=true, else 77 (skipped)
#   need_qt_wayland           the same for Qt's wayland platform plugin
#   need_built                ends the script when one of the three programs is not built

script_options() {
    local last=$1
    shift
    if [ "${1:-}" = "--help" ] || [ "${1:-}" = "-h" ]; then
        sed -n "2,${last}p" "$0" | sed 's/^# \{0,1\}//'
        exit 0
    fi
    shot=
    if [ "${1:-}" = "--shot" ]; then
        [ $# -ge 2 ] || { echo "$script_name: --shot needs a FILE" >&2; exit 2; }
        shot=$(realpath -m "$2")
        shift 2
    fi
    [ $# -eq 1 ] || { echo "$script_name: give the build folder (see --help)" >&2; exit 2; }
    build=$(cd "$1" && pwd)
    program=$build/app/relayvane
    cli=$build/cli/relayvane-cli
    service=$build/service/relayvane-service
}

need() {
    local tool
    for tool in "$@"; do
        if ! command -v "$tool" >/dev/null; then
            echo "$script_name: $tool is missing (scripts/install-deps.sh --test installs it)" >&2
            [ "${CI:-}" = true ] && exit 1
            exit 77
        fi
    done
}

need_qt_wayland() {
    local plugins
    plugins=$(qtpaths6 --query QT_INSTALL_PLUGINS 2>/dev/null || echo /usr/lib/x86_64-linux-gnu/qt6/plugins)
    if ! ls "$plugins"/platforms/libqwayland-*.so >/dev/null 2>&1; then
        echo "$script_name: Qt's wayland platform plugin is missing (qt6-wayland)" >&2
        [ "${CI:-}" = true ] && exit 1
        exit 77
    fi
}

need_built() {
    local p
    for p in "$program" "$cli" "$service"; do
        [ -x "$p" ] || { echo "$script_name: $p is not built" >&2; exit 1; }
    done
}
