#!/usr/bin/env bash
# Tries the Debian package on this machine as a new user would: builds the .deb with CPack,
# installs it with apt-get, starts the service the way its user unit does and the program from
# its launcher's Exec line under a desktop with a tray (headless sway and waybar), switches the
# proxy on and off and quits through the tray's D-Bus menu, reads the man page, and removes the
# package again.
#
# usage: scripts/try-deb.sh [--help] [--json] [--build DIR] [--keep]
#   --json        end with a JSON summary of the steps on stdout
#   --build DIR   the build folder (default build/ of the tree; configured and built if needed)
#   --keep        keep the work folder (package, logs, the session's screenshot) and say where
# Needs root (apt-get) and a machine where the package is not installed yet. The desktop session
# runs as the user nobody with a temporary HOME, in a network namespace of its own: only its
# loopback exists, so the program's default addresses (the service on 127.0.0.1:8731, the relay
# on 127.0.0.1:3128) are its own and nothing leaves the machine. The listed proxy is a tinyproxy
# in there, the page fetched through it a local HTTP server. A manual check, not a test of CTest.
set -uo pipefail

usage() { sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; }
root=$(cd "$(dirname "$0")/.." && pwd)

# --- The session inside the namespace (as nobody, on a private bus) ------------------------------
if [ "${1:-}" = "--session" ]; then
    work=$2
    export HOME=$work/home XDG_RUNTIME_DIR=$work/run
    export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share XDG_CACHE_HOME=$HOME/.cache
    mkdir -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$HOME/Desktop"
    chmod 700 "$XDG_RUNTIME_DIR"
    cd "$HOME" || exit 1
    ok() { echo "ok: $*"; }
    fail() { echo "FAIL: $*"; }
    note() { echo "note: $*"; }
    # shellcheck source=tests/e2e/sway-waybar.sh
    . "$root/tests/e2e/sway-waybar.sh"
    pids=()
    finish() {
        local pid
        for pid in "${pids[@]}"; do
            kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
        done
        sw_stop
    }
    trap finish EXIT
    free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
    port_up() { curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$1/"; }

    # The page and the proxy the list will name.
    mkdir -p "$work/www"
    echo "relayvane try-deb origin" >"$work/www/index.html"
    origin_port=$(free_port)
    python3 -m http.server --bind 127.0.0.1 --directory "$work/www" "$origin_port" >"$work/origin.log" 2>&1 &
    pids+=($!)
    gateway_port=$(free_port)
    cat >"$work/tinyproxy.conf" <<CONF
Port $gateway_port
Listen 127.0.0.1
Timeout 60
LogLevel Connect
LogFile "$work/tinyproxy.log"
Allow 127.0.0.1
CONF
    tinyproxy -d -c "$work/tinyproxy.conf" >"$work/tinyproxy.out" 2>&1 &
    pids+=($!)
    sw_wait_for port_up "$origin_port" && sw_wait_for port_up "$gateway_port" ||
        { fail "the local page or tinyproxy did not start"; exit 1; }

    # The service, as the user unit starts it, with that proxy in the user's store.
    unit=/usr/lib/systemd/user/relayvane-service.service
    start=$(sed -n 's/^ExecStart=//p' "$unit")
    [ -n "$start" ] && ok "the user unit: ExecStart=$start" || { fail "no ExecStart in $unit"; exit 1; }
    python3 - "$work/proxies.json" "$gateway_port" <<'PY'
import json, sys, time
json.dump([{"address": "127.0.0.1", "port": int(sys.argv[2]), "country_code": "DE", "country": "Germany",
            "type": "elite", "speed": 50, "uptime": 95, "ping": 1, "uptime_hours": 48,
            "last_check": int(time.time())}], open(sys.argv[1], "w"))
PY
    echo "\$ relayvane-service import --json proxies.json"
    relayvane-service import --json "$work/proxies.json"
    if systemctl --user show-environment >/dev/null 2>&1; then
        note "a user manager runs here; the unit is still started by its ExecStart so that it stays in this session"
    else
        note "systemctl --user: no user manager here; running the unit's ExecStart as the manager would"
    fi
    echo "\$ $start &"
    $start >"$work/service.log" 2>&1 &
    service_pid=$!
    pids+=("$service_pid")
    if sw_wait_for port_up 8731; then
        ok "the unit's service answers on 127.0.0.1:8731: $(curl -s --max-time 5 -o /dev/null -w 'HTTP %{http_code}' http://127.0.0.1:8731/)"
    else
        fail "the unit's service does not answer on 127.0.0.1:8731: $(tail -n 3 "$work/service.log")"
        exit 1
    fi

    # The desktop: headless sway, waybar's tray as the StatusNotifierItem host.
    sw_start_sway "$work" || { fail "sway did not start"; exit 1; }
    sw_start_waybar "$work" || { fail "waybar did not start"; exit 1; }
    ok "headless sway with waybar's tray (the StatusNotifierItem host)"

    # The program, from the launcher's Exec line (field codes dropped, as a launcher with no
    # files to hand over does).
    desktop=/usr/share/applications/org.relayvane.Relayvane.desktop
    exec_line=$(sed -n 's/^Exec=//p' "$desktop" | head -1)
    command=$(sed 's/ *%[fFuUdDnNickvm]//g' <<<"$exec_line")
    echo "\$ $command &    # Exec=$exec_line"
    export QT_QPA_PLATFORM=wayland XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=sway
    # The system proxy setting goes to GNOME's key file in the temporary HOME.
    export GSETTINGS_BACKEND=keyfile RELAYVANE_SYSTEM_PROXY=gnome
    # The copies of relayvane that count are this session's: another run of nobody's on the
    # machine (a test's) is not this desktop's.
    export RELAYVANE_COPIES_PER_RUNTIME_DIR=1
    $command >"$work/program.out" 2>"$work/program.log" &
    program_pid=$!
    pids+=("$program_pid")
    status_json() { relayvane-cli ctl status --json 2>/dev/null; }
    status_field() { status_json | python3 -c 'import json, sys; print(json.load(sys.stdin).get(sys.argv[1]))' "$1" 2>/dev/null; }
    listed() { kill -0 "$program_pid" 2>/dev/null && [ "$(status_field FVipProxyCount)" = 1 ]; }
    if sw_wait_for listed; then
        ok "relayvane runs and has the service's proxy 127.0.0.1:$gateway_port in its menu"
    else
        fail "relayvane did not come up with the service's list: $(tail -n 5 "$work/program.log")"
        exit 1
    fi
    registered() { [ -n "$(sw_tray_items)" ]; }
    if sw_wait_for registered; then
        item=$(sw_tray_items | head -1)
        ok "the tray icon registered with waybar as $item"
    else
        fail "the tray icon never registered with waybar"
        exit 1
    fi
    name=${item%%/*}
    menu=$(gdbus call --session -d "$name" -o /StatusNotifierItem -m org.freedesktop.DBus.Properties.Get \
        org.kde.StatusNotifierItem Menu | grep -o "'/[^']*'" | tr -d "'")
    [ -n "$menu" ] && [ "$menu" != /NO_DBUSMENU ] && ok "the item's menu is $menu (com.canonical.dbusmenu)" ||
        { fail "the item offers no D-Bus menu ($menu)"; exit 1; }
    # The top level of the menu, one "ID<TAB>LABEL" a line, separators included (as "-").
    entries() {
        gdbus call --session -d "$name" -o "$menu" -m com.canonical.dbusmenu.GetLayout 0 1 '[]' |
            python3 -c '
import re, sys
text = sys.stdin.read()
# The children of the root: <(ID, {PROPERTIES}, @av [])> (one level asked for).
for m in re.finditer(r"<\((\d+), \{(.*?)\}, @av \[\]\)>", text):
    props = m.group(2)
    label = re.search(r"\x27label\x27: <\x27((?:[^\x27\\\\]|\\\\.)*)\x27>", props)
    sep = "\x27type\x27: <\x27separator\x27>" in props
    print(m.group(1) + "\t" + ("-" if sep else (label.group(1) if label else "")))'
    }
    click() {
        gdbus call --session -d "$name" -o "$menu" -m com.canonical.dbusmenu.Event "$1" clicked '<0>' 0 >/dev/null
    }
    echo "\$ gdbus call --session -d $name -o $menu -m com.canonical.dbusmenu.GetLayout 0 1 '[]'"
    entries | tee "$work/menu.txt" | sed 's/^/    /'
    count=$(wc -l <"$work/menu.txt")
    [ "$count" = 11 ] && ok "the menu has its 11 top-level entries" || fail "the menu has $count top-level entries"
    # The fifth entry switches proxying; the last one is Exit.
    IFS=$'\t' read -r id label < <(entries | sed -n 5p)
    enabled() { [ "$(status_field Enabled)" = True ]; }
    disabled() { [ "$(status_field Enabled)" = False ]; }
    echo "\$ gdbus call ... -m com.canonical.dbusmenu.Event $id clicked '<0>' 0    # \"$label\""
    click "$id"
    if sw_wait_for enabled; then
        ok "\"$label\" through com.canonical.dbusmenu.Event: relayvane-cli ctl status says Enabled: true (active $(status_field ActiveProxy))"
    else
        fail "the click on \"$label\" did not switch proxying on"
    fi
    echo "\$ relayvane-cli ctl status"
    relayvane-cli ctl status 2>&1 | sed 's/^/    /' | head -n 12
    echo "\$ curl -x http://127.0.0.1:3128 http://127.0.0.1:$origin_port/"
    body=$(curl -s --max-time 20 -x http://127.0.0.1:3128 "http://127.0.0.1:$origin_port/")
    echo "    $body"
    if [ "$body" = "relayvane try-deb origin" ] && grep -q "127.0.0.1:$origin_port" "$work/tinyproxy.log"; then
        ok "the relay on 127.0.0.1:3128 fetched the page through the listed proxy (tinyproxy logged it)"
    else
        fail "the relay on 127.0.0.1:3128 did not fetch the page through the proxy ($body)"
    fi
    IFS=$'\t' read -r id label < <(entries | sed -n 5p)
    echo "\$ gdbus call ... -m com.canonical.dbusmenu.Event $id clicked '<0>' 0    # \"$label\""
    click "$id"
    if sw_wait_for disabled; then
        ok "\"$label\" through com.canonical.dbusmenu.Event: Enabled: false"
    else
        fail "the click on \"$label\" did not switch proxying off"
    fi
    IFS=$'\t' read -r id label < <(entries | tail -n 1)
    echo "\$ gdbus call ... -m com.canonical.dbusmenu.Event $id clicked '<0>' 0    # \"$label\""
    click "$id"
    ended() { ! kill -0 "$program_pid" 2>/dev/null; }
    if sw_wait_for ended; then
        wait "$program_pid"
        code=$?
        [ "$code" = 0 ] && ok "\"$label\" ended relayvane with status 0" || fail "relayvane ended with status $code"
    else
        fail "\"$label\" did not end relayvane"
    fi
    [ -f "$XDG_CONFIG_HOME/relayvane/config.cfg" ] && ok "it kept its settings in \$XDG_CONFIG_HOME/relayvane/config.cfg" ||
        fail "no config.cfg in \$XDG_CONFIG_HOME/relayvane after the program ended"
    if grep -qx 'Icon=org.relayvane.Relayvane' "$HOME/Desktop/Relayvane.desktop" 2>/dev/null; then
        ok "the first run put a launcher with the icon in ~/Desktop: $(grep '^Exec=' "$HOME/Desktop/Relayvane.desktop")"
    else
        fail "the first run's launcher in ~/Desktop has no icon (or is missing)"
    fi
    kill -TERM "$service_pid"
    wait "$service_pid"
    code=$?
    [ "$code" = 0 ] && ok "the unit's service stops on SIGTERM with status 0" || fail "the service ended with status $code"
    exit 0
fi

# --- The machine's side (root) -----------------------------------------------------------------
json=0 keep=0 build=$root/build
while [ $# -gt 0 ]; do
    case "$1" in
        --help|-h) usage; exit 0 ;;
        --json) json=1 ;;
        --keep) keep=1 ;;
        --build) [ $# -ge 2 ] || { echo "try-deb: --build needs a DIR" >&2; exit 2; }; build=$(realpath -m "$2"); shift ;;
        *) echo "try-deb: unknown option '$1'" >&2; usage >&2; exit 2 ;;
    esac
    shift
done
[ "$(id -u)" = 0 ] || { echo "try-deb: run it as root (it installs and removes the package with apt-get)" >&2; exit 2; }
for tool in cmake cpack apt-get dpkg-deb man sway waybar gdbus dbus-run-session tinyproxy curl python3 unshare setpriv ip; do
    command -v "$tool" >/dev/null || { echo "try-deb: $tool is missing (scripts/install-deps.sh --test installs it)" >&2; exit 2; }
done
if dpkg-query -W -f='${Status}' relayvane 2>/dev/null | grep -q 'installed'; then
    echo "try-deb: relayvane is installed on this machine already; remove it first (this script removes what it installs)" >&2
    exit 2
fi

work=$(mktemp -d /tmp/try-deb.XXXXXX)
chmod 755 "$work"
results=$work/results.txt
: >"$results"
installed=0
finish() {
    if [ "$installed" = 1 ]; then
        echo "\$ apt-get remove -y relayvane"
        DEBIAN_FRONTEND=noninteractive apt-get remove -y relayvane 2>&1 | grep -E '^(Removing|The following packages will be REMOVED|  relayvane)' | sed 's/^/    /'
        if dpkg-query -W -f='${Status}' relayvane 2>/dev/null | grep -q '^install ok installed'; then
            echo "FAIL: relayvane is still installed" | tee -a "$results"
        else
            echo "ok: apt-get remove: relayvane is no longer installed" | tee -a "$results"
        fi
    fi
    passed=$(grep -c '^ok:' "$results")
    failed=$(grep -c '^FAIL:' "$results")
    echo "try-deb: $passed passed, $failed failed"
    if [ "$json" = 1 ]; then
        python3 - "$results" "${deb:-}" "$passed" "$failed" <<'PY'
import json, sys
steps = []
for line in open(sys.argv[1], errors="replace"):
    kind, _, text = line.rstrip("\n").partition(": ")
    if kind in ("ok", "FAIL", "note"):
        steps.append({"result": {"ok": "passed", "FAIL": "failed", "note": "note"}[kind], "what": text})
print(json.dumps({"package": sys.argv[2], "passed": int(sys.argv[3]), "failed": int(sys.argv[4]),
                  "steps": steps}, indent=2))
PY
    fi
    if [ "$keep" = 1 ]; then echo "try-deb: kept $work"; else rm -rf "$work"; fi
    [ "$failed" = 0 ]
}
trap 'finish; exit $?' EXIT
record() { tee -a "$results"; }
ok() { echo "ok: $*" | record; }
fail() { echo "FAIL: $*" | record; }

echo "== build: the three programs and the man pages, then the package"
echo "\$ RELAYVANE_BUILD_DIR=$build RELAYVANE_BUILD_TARGETS=\"relayvane relayvane-cli relayvane-service relayvane_man relayvane_changelog\" scripts/build.sh"
if RELAYVANE_BUILD_DIR=$build RELAYVANE_BUILD_TARGETS="relayvane relayvane-cli relayvane-service relayvane_man relayvane_changelog" \
    nice -n 10 bash "$root/scripts/build.sh" >"$work/build.log" 2>&1; then
    ok "built in $build"
else
    tail -n 20 "$work/build.log"
    fail "the build failed"
    exit 1
fi
echo "\$ cpack -G DEB --config $build/CPackConfig.cmake -B $work/pkg"
if (cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1); then
    deb=$(ls "$work"/pkg/relayvane_*.deb)
    ok "cpack made $(basename "$deb") ($(du -k "$deb" | cut -f1) KiB)"
    echo "    Depends: $(dpkg-deb -f "$deb" Depends)"
else
    cat "$work/cpack.log"
    fail "cpack -G DEB"
    exit 1
fi

echo "== install"
echo "\$ cd $work/pkg && apt-get install -y ./$(basename "$deb")"
if (cd "$work/pkg" && DEBIAN_FRONTEND=noninteractive apt-get install -y "./$(basename "$deb")") >"$work/apt.log" 2>&1; then
    installed=1
    grep -E '^(Setting up|Unpacking|The following NEW|  relayvane|[0-9]+ upgraded)' "$work/apt.log" | sed 's/^/    /'
    ok "apt-get install: $(dpkg-query -W -f='${Package} ${Version} ${Status}' relayvane)"
else
    cat "$work/apt.log"
    fail "apt-get install ./$(basename "$deb")"
    exit 1
fi
for f in /usr/bin/relayvane /usr/bin/relayvane-cli /usr/bin/relayvane-service \
    /usr/share/applications/org.relayvane.Relayvane.desktop /usr/lib/systemd/user/relayvane-service.service \
    /usr/share/man/man1/relayvane-cli.1.gz; do
    [ -e "$f" ] || fail "the package installed no $f"
done
echo "    launcher: $(grep -E '^(Exec|Icon)=' /usr/share/applications/org.relayvane.Relayvane.desktop | tr '\n' ' ')"

echo "== man relayvane-cli"
echo "\$ man relayvane-cli | head -n 12"
man_out=$(MANWIDTH=80 man relayvane-cli 2>&1 | col -b 2>/dev/null | head -n 12)
sed 's/^/    /' <<<"$man_out"
grep -q 'relayvane-cli - ' <<<"$man_out" && ok "man relayvane-cli shows the page" || fail "man relayvane-cli"

echo "== the desktop session (nobody, temporary HOME, own network namespace and session bus)"
mkdir -p "$work/session"
chown nobody: "$work/session"
unshare -n -- bash -c '
    ip link set lo up || exit 5
    exec setpriv --reuid=nobody --regid=nogroup --clear-groups \
        env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 dbus-run-session -- bash "$0" --session "$1"' \
    "$0" "$work/session" 2>"$work/session.err" | record
session_status=${PIPESTATUS[0]}
[ "$session_status" = 0 ] || fail "the session ended with status $session_status: $(tail -n 5 "$work/session.err")"
exit 0
