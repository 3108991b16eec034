# shellcheck shell=bash
# What the end-to-end shell scripts share (wayland-popup.sh, dbus-menu-shot.sh, install-tree.sh):
# their options, the three programs of the build folder, the peers they need, the list service of
# the desktop runs, and the ok/FAIL lines with their count. Sourced, not run; the caller sets
# script_name first.
#
#   ok TEXT / fail TEXT       one line of the report; fail counts into failures
#   script_options LAST "$@"  --help prints the caller's header (its lines 2 to LAST); --shot FILE
#                             sets shot; the one argument left is the build folder, which sets
#                             build, program, cli and service
#   need TOOL...              a missing tool ends the script: 1 under CI=true, else 77 (skipped)
#   need_qt_wayland           the same for Qt's wayland platform plugin
#   need_built                ends the script when one of the three programs is not built
#   wait_for CMD...           polls CMD up to 600 times, a tenth of a second apart
#   free_port                 a free TCP port on 127.0.0.1
#   start_list_service        the real list service on loopback with two proxies (DE and JP;
#                             nothing needs to answer on their ports), its store and log in $work;
#                             sets service_pid, exports RELAYVANE_SERVICE and RELAYVANE_RELAY_PORT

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

wait_for() {
    local i
    for i in $(seq 600); do
        if "$@"; then return 0; fi
        sleep 0.1
    done
    return 1
}

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

start_list_service() {
    local now service_port
    now=$(date +%s)
    python3 - "$work/proxies.json" "$now" "$(free_port)" "$(free_port)" <<'PY'
import json, sys
out, now, ports = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
json.dump([{"address": "127.0.0.1", "port": int(p), "country_code": cc, "country": name, "type": "elite",
            "speed": 50, "uptime": 95, "ping": 1, "uptime_hours": 48, "last_check": now}
           for p, (cc, name) in zip(ports, [("DE", "Germany"), ("JP", "Japan")])], open(out, "w"))
PY
    "$service" --db "$work/service.sqlite" import --json "$work/proxies.json" >/dev/null
    service_port=$(free_port)
    "$service" --db "$work/service.sqlite" serve --listen "127.0.0.1:$service_port" >"$work/service.log" 2>&1 &
    service_pid=$!
    # shellcheck disable=SC2317 # called through wait_for
    service_up() { curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$service_port/"; }
    wait_for service_up || { cat "$work/service.log" >&2; echo "FAIL: relayvane-service did not start" >&2; exit 1; }
    RELAYVANE_SERVICE=http://127.0.0.1:$service_port
    RELAYVANE_RELAY_PORT=$(free_port)
    export RELAYVANE_SERVICE RELAYVANE_RELAY_PORT
}

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }
