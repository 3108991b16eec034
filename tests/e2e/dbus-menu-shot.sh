#!/usr/bin/env bash
# Shows relayvane's tray menu the way a StatusNotifierItem host draws it: waybar's tray on a
# headless sway reads the menu the program exports (com.canonical.dbusmenu) and draws it with
# libdbusmenu-gtk. A right click on the tray icon must make waybar fetch the menu from the program
# and put it on the screen; the pointer on the first entry opens the proxy submenu, and a click
# there on the proxy that is not in use reaches the program and makes it the active one.
#
# usage: tests/e2e/dbus-menu-shot.sh [--help] [--late-host] [--shot FILE] BUILD_DIR
#   --late-host   log-in as it often goes: the program starts as its autostart entry starts it
#                 (--autostart) before the bar, and waybar comes a few seconds later; the icon
#                 and its D-Bus menu must still be there
#   --shot FILE   keep the screenshot of the open menu (PNG) as FILE, and the one of the
#                 submenu as FILE without .png plus -submenu.png
#   Runs sway (WLR_BACKENDS=headless, no input devices) with a private XDG_RUNTIME_DIR, HOME and
#   session bus; as root the run switches to the user nobody (sway refuses root). Everything the
#   program reaches is on loopback. A missing peer (sway, waybar, grim, dbus-run-session,
#   dbus-monitor, gdbus, python3, Qt's wayland plugin) fails the run under CI=true and skips it
#   (status 77) otherwise.
set -euo pipefail

script_name=dbus-menu-shot
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/e2e/script-common.sh
. "$here/script-common.sh"
late_host=${DBUS_MENU_SHOT_LATE_HOST:-}
if [ "${1:-}" = "--late-host" ]; then
    late_host=1
    shift
fi
script_options 18 "$@"
need sway swaymsg waybar grim dbus-run-session dbus-monitor gdbus python3 setpriv curl
need_qt_wayland
need_built

# The outer run: a folder of its own, then the session in a private bus, as nobody when root.
if [ -z "${DBUS_MENU_SHOT_WORK:-}" ]; then
    work=$(mktemp -d)
    [ -n "${DBUS_MENU_SHOT_KEEP:-}" ] && echo "dbus-menu-shot: keeping $work" || trap 'rm -rf "$work"' EXIT
    runner=()
    if [ "$(id -u)" = 0 ]; then
        chmod 755 "$work"
        chown nobody: "$work"
        runner=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
    fi
    status=0
    "${runner[@]}" env -u DISPLAY -u WAYLAND_DISPLAY -u SWAYSOCK -u DBUS_SESSION_BUS_ADDRESS \
        DBUS_MENU_SHOT_WORK="$work" DBUS_MENU_SHOT_LATE_HOST="$late_host" dbus-run-session -- bash "$0" "$build" || status=$?
    if [ -n "$shot" ]; then
        if [ -f "$work/menu.png" ]; then cp "$work/menu.png" "$shot" && echo "screenshot: $shot"; fi
        if [ -f "$work/submenu.png" ]; then
            cp "$work/submenu.png" "${shot%.png}-submenu.png" && echo "screenshot: ${shot%.png}-submenu.png"
        fi
    fi
    exit "$status"
fi
work=$DBUS_MENU_SHOT_WORK


export XDG_RUNTIME_DIR=$work/run HOME=$work/home XDG_CONFIG_HOME=$work/home/.config
export XDG_DATA_HOME=$work/home/.local/share XDG_CACHE_HOME=$work/home/.cache
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME"
chmod 700 "$XDG_RUNTIME_DIR"
# shellcheck source=tests/e2e/sway-waybar.sh
. "$here/sway-waybar.sh"

program_pid=
service_pid=
monitor_pid=
stop() {
    local pid
    for pid in "$program_pid" "$service_pid" "$monitor_pid"; do
        if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
            kill "$pid" 2>/dev/null || true
            wait "$pid" 2>/dev/null || true
        fi
    done
    sw_stop
}
trap stop EXIT

sw_start_sway "$work" || exit 1
sw_start_waybar "$work" || exit 1
ok "waybar's tray is the StatusNotifierItem host on the private bus"
if [ -n "$late_host" ]; then
    # The empty bar is what the icon is measured against; then the bar goes until the program
    # waits for it.
    sleep 1
    grim -t ppm "$work/before.ppm"
    sw_stop_waybar
fi
# Every call on a D-Bus menu of the bus, whoever makes it: waybar's calls to the program's menu
# show that the host read it.
dbus-monitor --session "type='method_call',interface='com.canonical.dbusmenu'" >"$work/monitor.log" 2>&1 &
monitor_pid=$!

# The list comes from the real list service on loopback: two proxies, so the menu has its proxy
# entries (nothing needs to answer on their ports). The system proxy goes to a GNOME key file in
# the sandbox.
start_list_service
export QT_QPA_PLATFORM=wayland XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=sway
export GSETTINGS_BACKEND=keyfile RELAYVANE_SYSTEM_PROXY=gnome
# Copies of relayvane count within this session's runtime folder only: another run as nobody on
# the machine (wayland_popup beside it under ctest --parallel) would otherwise stop it at start.
export RELAYVANE_COPIES_PER_RUNTIME_DIR=1
config=$work/home/config.cfg
"$cli" config --config "$config" set UseListService true >/dev/null

if [ -n "$late_host" ]; then
    "$program" --autostart --config "$config" >"$work/program.out" 2>"$work/program.log" &
    program_pid=$!
    waiting() { grep -q "waiting up to 30 s for the notification area" "$work/program.log"; }
    sw_wait_for waiting || fail "relayvane started with --autostart did not wait for the notification area"
    sleep 2
    sw_start_waybar "$work" || exit 1
    ok "waybar started 2 s after the program said it waits for the notification area"
else
    # The screen before the program is there: what the menu is measured against.
    grim -t ppm "$work/before.ppm"
    "$program" --config "$config" >"$work/program.out" 2>"$work/program.log" &
    program_pid=$!
fi
program_up() {
    kill -0 "$program_pid" 2>/dev/null && "$cli" ctl status --json 2>/dev/null | grep -q '"FVipProxyCount": 2'
}
if ! sw_wait_for program_up; then
    tail -20 "$work/program.log" >&2
    kill -0 "$program_pid" 2>/dev/null && echo "relayvane is running; ctl status: $("$cli" ctl status 2>&1 | head -n 5)" >&2
    echo "FAIL: relayvane did not answer on its control socket with its list loaded" >&2
    exit 1
fi
ok "relayvane runs with its two proxies"
item_registered() { [ -n "$(sw_tray_items)" ]; }
if sw_wait_for item_registered; then
    item=$(sw_tray_items | head -1)
    ok "the tray icon registered with waybar's watcher as $item"
else
    echo "FAIL: the tray icon never registered with waybar's watcher" >&2
    tail -20 "$work/waybar.log" >&2
    exit 1
fi
item_name=${item%%/*}
if [ -n "$late_host" ]; then
    if grep -q "the notification area came up after" "$work/program.log"; then
        ok "relayvane: $(grep -o "the notification area came up after.*" "$work/program.log")"
    else
        fail "relayvane did not say that the notification area came up"
    fi
fi

# pixels.py NOW BEFORE X0 Y0 [Y1 [MINW]]: the box (X Y W H) of the pixels of the screen NOW that
# differ from BEFORE (grim PPMs), right of X0 and from row Y0 to the row before Y1, leaving out
# rows whose differing pixels span fewer than MINW (the pointer's arrow).
cat >"$work/pixels.py" <<'PY'
import sys
def load(path):
    data = open(path, "rb").read()
    parts = data.split(maxsplit=4)
    return int(parts[1]), int(parts[2]), parts[4]
w, h, now = load(sys.argv[1])
_, _, before = load(sys.argv[2])
x0, y0 = int(sys.argv[3]), int(sys.argv[4])
y1 = int(sys.argv[5]) if len(sys.argv) > 5 else h
minw = int(sys.argv[6]) if len(sys.argv) > 6 else 1
def row(p, y):
    return p[3 * (w * y + x0):3 * w * (y + 1)]
hits = []
for y in range(y0, y1):
    a, b = row(now, y), row(before, y)
    if a != b:
        xs = [x for x in range(len(a) // 3) if a[3 * x:3 * x + 3] != b[3 * x:3 * x + 3]]
        if xs[-1] - xs[0] + 1 >= minw:
            hits.append((y, xs[0] + x0, xs[-1] + x0))
if not hits:
    sys.exit(1)
left, right = min(h[1] for h in hits), max(h[2] for h in hits)
print(left, hits[0][0], right - left + 1, hits[-1][0] - hits[0][0] + 1)
PY
# The icon: what changed in the bar since the program started.
icon_shown() {
    grim -t ppm "$work/now.ppm" && python3 "$work/pixels.py" "$work/now.ppm" "$work/before.ppm" 0 0 30 >"$work/icon.txt" &&
        read -r ix iy iw ih <"$work/icon.txt" && [ "$iw" -ge 8 ] && [ "$iw" -le 64 ] && [ "$ih" -ge 8 ]
}
if sw_wait_for icon_shown; then
    read -r ix iy iw ih <"$work/icon.txt"
    icon_x=$((ix + iw / 2)) icon_y=$((iy + ih / 2))
    ok "waybar shows the tray icon (${iw}x$ih) at $icon_x,$icon_y"
else
    echo "FAIL: the bar never showed the tray icon" >&2
    exit 1
fi
grim -t ppm "$work/bar.ppm"
grim "$work/bar.png"

# The pointer (the headless seat has none until the virtual one comes), then a right click on the
# icon: waybar asks the program for its menu and draws it.
coproc POINTER { python3 "$here/virtual-pointer.py" 1024 768 2>&1; }
pointer() {
    local answer
    echo "$*" >&"${POINTER[1]}" && read -r -t 30 answer <&"${POINTER[0]}" && [ "$answer" = ok ]
}
read -r -t 30 answer <&"${POINTER[0]}" || answer="no answer"
[ "$answer" = ok ] || { echo "FAIL: virtual pointer: $answer" >&2; exit 1; }
# What waybar had asked of the menu before the click (it reads the layout as the item comes).
members() { grep '^method call' | grep -o 'member=[A-Za-z]*' | sed 's/member=//' | sort | uniq -c | awk '{printf "%s %s, ", $2, $1}' | sed 's/, $//'; }
sleep 1
lines_before=$(wc -l <"$work/monitor.log")
echo "calls on the menu before the click: $(members <"$work/monitor.log")"
pointer move "$icon_x" "$icon_y" && pointer press right && sleep 0.3 && pointer release right ||
    fail "right click on the tray icon"
# The host tells the program the menu is about to show (so it may bring it up to date).
about_to_show() { tail -n +"$((lines_before + 1))" "$work/monitor.log" | grep -q 'member=AboutToShow'; }
if sw_wait_for about_to_show; then
    ok "after the click waybar called the program's menu: $(tail -n +"$((lines_before + 1))" "$work/monitor.log" | members)"
else
    fail "after the click waybar made no AboutToShow call on the program's menu: $(tail -n +"$((lines_before + 1))" "$work/monitor.log" | members)"
fi
# A box of pixels changed from the picture BASE (pixels.py's further arguments after it), at least
# MIN_W x MIN_H; its x y width height go to OUT.
box_drawn() {
    local base=$1 out=$2 min_w=$3 min_h=$4 w h
    shift 4
    grim -t ppm "$work/now.ppm" && python3 "$work/pixels.py" "$work/now.ppm" "$base" "$@" >"$out" &&
        read -r _ _ w h <"$out" && [ "$w" -ge "$min_w" ] && [ "$h" -ge "$min_h" ]
}
# The menu: a box of changed pixels (it may cover the bar), large enough for the eleven entries.
if sw_wait_for box_drawn "$work/bar.ppm" "$work/menu.txt" 120 200 0 0 768 40; then
    read -r mx my mw mh <"$work/menu.txt"
    ok "waybar drew the menu: ${mw}x$mh at $mx,$my"
    # A frame to settle (the menu fades in with some themes), then the picture.
    sleep 0.5
    grim "$work/menu.png" || fail "grim could not save the screenshot of the menu"
    grim -t ppm "$work/menu.ppm"
else
    fail "no menu on the screen after the right click ($(cat "$work/menu.txt" 2>/dev/null))"
    mx=
    grim "$work/failed.png" || true
fi

# The first entry holds the proxies: the pointer on it opens the submenu beside the menu.
if [ -n "${mx:-}" ]; then
    pointer move $((mx + mw / 2)) $((my + 14)) || fail "pointer on the first entry"
    if sw_wait_for box_drawn "$work/menu.ppm" "$work/sub.txt" 80 40 $((mx + mw)) 0 768 40; then
        read -r sx sy sw sh <"$work/sub.txt"
        ok "the proxy submenu opened beside the menu: ${sw}x$sh at $sx,$sy"
        sleep 0.5
        grim "$work/submenu.png" || fail "grim could not save the screenshot of the submenu"
        # The two proxies, in the order the menu lists them; a click on the one not in use.
        layout=$(gdbus call --session -d "$item_name" -o "$(gdbus call --session -d "$item_name" -o /StatusNotifierItem \
            -m org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Menu | grep -o "'/[^']*'" | tr -d "'")" \
            -m com.canonical.dbusmenu.GetLayout 0 'int32 -1' '[]')
        mapfile -t listed < <(grep -o "'label': <'127\.0\.0\.1:[0-9]*'>" <<<"$layout" | grep -o '127\.0\.0\.1:[0-9]*')
        active=$("$cli" ctl status --json | python3 -c 'import json, sys; print(json.load(sys.stdin)["ActiveProxy"])')
        if [ "${#listed[@]}" = 2 ]; then
            row=0
            [ "${listed[0]}" = "$active" ] && row=1
            target=${listed[$row]}
            # Two rows of equal height: the middle of the first or the second half.
            # As a hand does: onto the entry, a pause (GTK lets the pointer cross towards a
            # submenu before it selects what is under it), a little move, then the click.
            cx=$((sx + sw / 2)) cy=$((sy + sh / 4 + row * sh / 2))
            pointer move "$cx" "$cy" && sleep 0.5 && pointer move $((cx + 2)) "$cy" && sleep 0.3 && pointer click ||
                fail "click on $target in the submenu"
            now_active() {
                "$cli" ctl status --json | python3 -c 'import json, sys; sys.exit(json.load(sys.stdin)["ActiveProxy"] != sys.argv[1])' "$target"
            }
            if sw_wait_for now_active; then
                ok "a click on $target in waybar's submenu made it the program's active proxy"
            else
                fail "the click on $target in waybar's submenu did not reach the program (active: $active)"
            fi
        else
            fail "the program's menu lists ${#listed[@]} proxies, not 2"
        fi
    else
        fail "no submenu beside the menu ($(cat "$work/sub.txt" 2>/dev/null))"
        grim "$work/failed.png" || true
    fi
fi
pointer quit || true

kill "$program_pid"
if wait "$program_pid"; then ok "relayvane ends on SIGTERM with status 0"; else fail "relayvane's exit status $?"; fi
program_pid=

if [ "$failures" -gt 0 ]; then
    tail -20 "$work/program.log" >&2
    tail -20 "$work/waybar.log" >&2
    echo "dbus-menu-shot: $failures check(s) failed" >&2
    exit 1
fi
echo "dbus-menu-shot: all checks passed"
