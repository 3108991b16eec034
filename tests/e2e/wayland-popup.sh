#!/usr/bin/env bash
# Opens relayvane's drawn menu as a native Wayland client under a headless sway and checks that
# it is a popup (xdg_popup) of a surface of the program, never a top-level window, and that it
# is on the screen where the compositor says the popup is.
#
# usage: tests/e2e/wayland-popup.sh [--help] [--shot FILE] BUILD_DIR
#   --shot FILE   keep the screenshot of the open menu (PNG) as FILE
#   Runs sway (WLR_BACKENDS=headless, no input devices) with a private XDG_RUNTIME_DIR and a
#   private session bus; sway refuses to run as root, so as root the run switches to the user
#   nobody. A missing peer (sway, swaymsg, grim, dbus-run-session, python3, Qt's wayland plugin)
#   fails the run under CI=true and skips it (status 77) otherwise.
set -euo pipefail

script_name=wayland-popup
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/e2e/script-common.sh
. "$here/script-common.sh"
script_options 11 "$@"
need sway swaymsg grim dbus-run-session python3 setpriv curl
need_qt_wayland
need_built

# The outer run: a folder of its own, then the session in a private bus. sway will not run as
# root: as root the session runs as nobody.
if [ -z "${WAYLAND_POPUP_WORK:-}" ]; then
    work=$(mktemp -d)
    [ -n "${WAYLAND_POPUP_KEEP:-}" ] && echo "wayland-popup: keeping $work" || trap 'rm -rf "$work"' EXIT
    runner=()
    if [ "$(id -u)" = 0 ]; then
        chown nobody: "$work"
        runner=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
    fi
    status=0
    "${runner[@]}" env -u DISPLAY -u WAYLAND_DISPLAY -u SWAYSOCK WAYLAND_POPUP_WORK="$work" \
        dbus-run-session -- bash "$0" "$build" || status=$?
    if [ -n "$shot" ]; then
        if [ -f "$work/shot.png" ]; then cp "$work/shot.png" "$shot" && echo "screenshot: $shot"; fi
        if [ -f "$work/again.png" ]; then
            cp "$work/again.png" "${shot%.png}-again.png" && echo "screenshot: ${shot%.png}-again.png"
        fi
        if [ -f "$work/submenu.png" ]; then
            cp "$work/submenu.png" "${shot%.png}-submenu.png" && echo "screenshot: ${shot%.png}-submenu.png"
        fi
    fi
    exit "$status"
fi
work=$WAYLAND_POPUP_WORK


export XDG_RUNTIME_DIR=$work/run HOME=$work/home XDG_CONFIG_HOME=$work/home/.config
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY SWAYSOCK
cat >"$work/sway.cfg" <<'CFG'
output HEADLESS-1 resolution 1024x768 position 0 0
output * bg #1f5f3f solid_color
default_border none
default_floating_border none
CFG
sway_pid=
program_pid=
service_pid=
stop() {
    if [ -n "$service_pid" ]; then kill "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true; fi
    if [ -n "$program_pid" ] && kill -0 "$program_pid" 2>/dev/null; then
        kill "$program_pid" 2>/dev/null || true
        wait "$program_pid" 2>/dev/null || true
    fi
    if [ -n "$sway_pid" ] && kill -0 "$sway_pid" 2>/dev/null; then
        kill "$sway_pid" 2>/dev/null || true
        wait "$sway_pid" 2>/dev/null || true
    fi
}
trap stop EXIT

WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman \
    sway --config "$work/sway.cfg" >"$work/sway.log" 2>&1 &
sway_pid=$!
sway_ready() {
    SWAYSOCK=$(ls "$XDG_RUNTIME_DIR"/sway-ipc.*.sock 2>/dev/null | head -1)
    WAYLAND_DISPLAY=$(cd "$XDG_RUNTIME_DIR" && ls wayland-* 2>/dev/null | grep -v lock | head -1)
    [ -n "$SWAYSOCK" ] && [ -n "$WAYLAND_DISPLAY" ] && SWAYSOCK=$SWAYSOCK swaymsg -t get_version >/dev/null 2>&1
}
if ! wait_for sway_ready; then
    cat "$work/sway.log" >&2
    echo "FAIL: sway did not start" >&2
    exit 1
fi
export SWAYSOCK WAYLAND_DISPLAY

# The program, as a native Wayland client, with its protocol traffic logged: the log says which
# surfaces it makes. No list service answers; nothing in the menu depends on one.
# The system proxy goes to a GNOME key file in the sandbox (sway itself has none: that would be
# a warning window at start-up).
export QT_QPA_PLATFORM=wayland XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=sway
export GSETTINGS_BACKEND=keyfile RELAYVANE_SYSTEM_PROXY=gnome
# Copies of relayvane count within this session's runtime folder only: another run as nobody on
# the machine (dbus_menu_shot beside it under ctest --parallel) would otherwise stop it at start.
export RELAYVANE_COPIES_PER_RUNTIME_DIR=1
# The list comes from the real list service on loopback: two proxies, so the menu has its proxy
# entries (nothing needs to answer on their ports).
start_list_service
config=$work/home/config.cfg
"$cli" config --config "$config" set UseListService true >/dev/null
WAYLAND_DEBUG=client "$program" --config "$config" >"$work/program.out" 2>"$work/program.log" &
program_pid=$!
program_up() {
    kill -0 "$program_pid" 2>/dev/null && "$cli" ctl status --json 2>/dev/null | grep -q '"FVipProxyCount": 2'
}
if ! wait_for program_up; then
    grep -v '^\[' "$work/program.log" | tail -20 >&2
    grim "$work/shot.png" 2>/dev/null || true
    echo "FAIL: relayvane did not answer on its control socket with its list loaded" >&2
    exit 1
fi
ok "relayvane runs as a Wayland client"

# The program's windows as sway lists them: their count, then the first one's x y width height,
# whether it floats, and its title.
program_windows() {
    swaymsg -t get_tree >"$work/tree.json"
    python3 - "$work/tree.json" "$program_pid" <<'PY'
import json, sys
tree = json.load(open(sys.argv[1]))
pid = int(sys.argv[2])
found = []
def walk(node, floating):
    if node.get("pid") == pid:
        found.append((node, floating))
    for child in node.get("nodes", []):
        walk(child, floating)
    for child in node.get("floating_nodes", []):
        walk(child, True)
walk(tree, False)
if not found:
    print(0, 0, 0, 0, 0, 0, "-")
else:
    node, floating = found[0]
    r = node["rect"]
    print(len(found), r["x"], r["y"], r["width"], r["height"], int(floating), node.get("name") or "-")
PY
}
coproc POINTER { python3 "$here/virtual-pointer.py" 1024 768 2>&1; }
pointer() {
    local answer
    echo "$*" >&"${POINTER[1]}" && read -r -t 30 answer <&"${POINTER[0]}" && [ "$answer" = ok ]
}
read -r -t 30 answer <&"${POINTER[0]}" || answer="no answer"
[ "$answer" = ok ] || fail "virtual pointer: $answer"

# This sway runs no bar, so there is no notification area: once start-up is over the program says
# so in its warning window. The user presses OK there, as anyone would before reaching for
# `relayvane-cli ctl menu`.
warning_shown() { read -r n _ _ _ _ _ title < <(program_windows); [ "$n" = 1 ] && [[ $title == Warning* ]]; }
if wait_for warning_shown; then
    ok "a warning says that this desktop has no notification area"
    read -r _ wx wy ww wh _ _ < <(program_windows)
    # OK sits in the middle of the warning's bottom row, 25 pixels above its lower edge.
    pointer move $((wx + ww / 2)) $((wy + wh - 25)) && pointer click || fail "pointer on the warning's OK"
    warning_gone() { read -r n _ < <(program_windows); [ "$n" = 0 ]; }
    wait_for warning_gone && ok "OK closes the warning" || fail "the warning stayed after OK"
    pointer move 0 0 || fail "pointer back to the corner"
else
    fail "no warning about the missing notification area"
fi

out=$("$cli" ctl menu 2>&1) && ok "ctl menu" || fail "ctl menu: $out"
# The menu is on screen once the compositor configured its popup and the program acknowledged it
# and drew into it.
popup_shown() {
    python3 - "$work/program.log" <<'PY'
import re, sys
log = open(sys.argv[1], errors="replace").read()
m = re.search(r"xdg_surface@(\d+)\.get_popup\(new id xdg_popup@(\d+)", log)
if not m:
    sys.exit(1)
xs, xp = m.groups()
conf = re.search(r"xdg_popup@%s\.configure\((-?\d+), (-?\d+), (\d+), (\d+)\)" % xp, log)
ack = re.search(r"xdg_surface@%s\.ack_configure" % xs, log[m.end():])
sys.exit(0 if conf and ack else 1)
PY
}
if ! wait_for popup_shown; then
    fail "no popup surface was configured for the menu"
    grep -E "get_toplevel|get_popup|xdg_popup|set_size" "$work/program.log" | head -20 >&2
fi
# Time for the first frame to reach the screen: poll the screenshot until the menu is in it.
read -r px py pw ph toplevels popup_parent_is_toplevel < <(python3 - "$work/program.log" <<'PY'
import re, sys
log = open(sys.argv[1], errors="replace").read()
m = re.search(r"xdg_surface@(\d+)\.get_popup\(new id xdg_popup@(\d+), xdg_surface@(\d+)", log)
toplevels = len(re.findall(r"\.get_toplevel\(", log))
if not m:
    print(0, 0, 0, 0, toplevels, 0)
    sys.exit()
xs, xp, parent = m.groups()
conf = re.search(r"xdg_popup@%s\.configure\((-?\d+), (-?\d+), (\d+), (\d+)\)" % xp, log)
parent_top = re.search(r"xdg_surface@%s\.get_toplevel\(" % parent, log) is not None
print(*conf.groups(), toplevels, int(parent_top))
PY
)
echo "popup at $px,$py size ${pw}x$ph of its parent; the program made $toplevels top-level surface(s)"
[ "$pw" -gt 100 ] && [ "$ph" -gt 100 ] && ok "the menu is a popup of ${pw}x$ph" || fail "the popup is ${pw}x$ph"
[ "$px,$py" = 0,0 ] && ok "it opens at its parent's corner, unmoved by the compositor" ||
    fail "the compositor had to move the menu to $px,$py of its parent"
[ "$popup_parent_is_toplevel" = 1 ] && ok "its parent is a top-level surface of the program" ||
    fail "the popup's parent is not a top-level surface of the program"

# The compositor's view: the program's windows are its top-level surfaces; the menu is none of
# them, and the one there is (the anchor) floats, small, rather than taking the screen.
read -r views anchor_x anchor_y anchor_w anchor_h anchor_floating _ < <(program_windows)
[ "$views" = 1 ] && ok "sway lists one window of the program (the anchor), not the menu" ||
    fail "sway lists $views windows of the program"
[ "$anchor_floating" = 1 ] && ok "the anchor floats" || fail "the anchor does not float"
if [ "$anchor_w" -lt "$pw" ] && [ "$anchor_h" -lt "$ph" ]; then
    ok "the anchor (${anchor_w}x$anchor_h) is smaller than the menu"
else
    fail "the program's window is ${anchor_w}x$anchor_h, the menu ${pw}x$ph: the menu is a window"
fi

# The screenshot: the menu's pixels where the compositor put the popup, the background around.
# shown_at X Y W H: the screen holds something other than the background in most of that box.
shown_at() {
    grim -t ppm "$work/shot.ppm" 2>/dev/null || return 1
    python3 - "$work/shot.ppm" "$@" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
# P6 header: magic, width, height, maxval, then RGB bytes.
parts = data.split(maxsplit=4)
w, h = int(parts[1]), int(parts[2])
pix = parts[4]
x0, y0, pw, ph = map(int, sys.argv[2:6])
bg = (0x1f, 0x5f, 0x3f)
def at(x, y):
    i = 3 * (y * w + x)
    return tuple(pix[i:i + 3])
inside = [at(x, y) for y in range(max(y0, 0), min(y0 + ph, h), 4) for x in range(max(x0, 0), min(x0 + pw, w), 4)]
differs = sum(1 for p in inside if p != bg)
# Well inside the popup most pixels are the menu's (its frame has transparent corners).
sys.exit(0 if inside and differs > 0.6 * len(inside) else 1)
PY
}
if wait_for shown_at $((anchor_x + px)) $((anchor_y + py)) "$pw" "$ph"; then
    ok "the screenshot shows the menu where the popup is"
else
    fail "the screenshot does not show the menu at $((anchor_x + px)),$((anchor_y + py))"
fi
grim "$work/shot.png" || fail "grim could not save the screenshot"

# Opening it a second time while it is open makes no further windows.
"$cli" ctl menu >/dev/null 2>&1 || fail "ctl menu, a second time"
wait_for popup_shown || true
toplevels_after=$(grep -c '\.get_toplevel(' "$work/program.log" || true)
[ "$toplevels_after" = "$toplevels" ] && ok "a second opening makes no further top-level surface" ||
    fail "a second opening made $((toplevels_after - toplevels)) more top-level surface(s)"
popups_before=$(grep -c '\.get_popup(' "$work/program.log" || true)

# A pointer (the headless seat has none until the virtual one comes): the proxy entry opens its
# submenu, a popup of the menu; a click on "Enable proxy server" runs it and closes both.
wait_for grep -qE 'wl_seat@[0-9]+\.get_pointer\(' "$work/program.log" || fail "the program never took the pointer"
# The rows of the dressed menu: the first one's middle 43 pixels below the window's top, one row
# every 28 pixels (border 30, rows 25 high, 3 apart).
menu_x=$((anchor_x + px)) menu_y=$((anchor_y + py))
row() { echo $((menu_x + pw / 2)) $((menu_y + 43 + 28 * $1)); }
pointer move $(row 0) && pointer click || fail "pointer on the proxy entry"
# Prints the submenu's place relative to the menu once the compositor configured it.
submenu_of_menu() {
    python3 - "$work/program.log" "$popups_before" <<'PY'
import re, sys
log = open(sys.argv[1], errors="replace").read()
# Object ids come back once destroyed: each popup's configure is looked for after its creation.
popups = list(re.finditer(r"xdg_surface@(\d+)\.get_popup\(new id xdg_popup@(\d+), xdg_surface@(\d+)", log))
before = int(sys.argv[2])
menu = popups[before - 1].group(1)
for m in popups[before:]:
    popup, parent = m.group(2), m.group(3)
    conf = re.compile(r"xdg_popup@%s\.configure\((-?\d+), (-?\d+), (\d+), (\d+)\)" % popup).search(log, m.end())
    if parent == menu and conf:
        print(*conf.groups())
        sys.exit(0)
sys.exit(1)
PY
}
if wait_for submenu_of_menu >/dev/null; then
    ok "the proxy submenu is a popup of the menu"
    read -r sx sy sw sh < <(submenu_of_menu)
    # On the screen where the compositor put it, beside the menu rather than over it.
    if wait_for shown_at $((menu_x + sx)) $((menu_y + sy)) "$sw" "$sh"; then
        ok "the screenshot shows the submenu where its popup is"
    else
        fail "the submenu is not on the screen at $((menu_x + sx)),$((menu_y + sy))"
    fi
    [ $((sx + sw)) -le 40 ] || [ "$sx" -ge $((pw - 40)) ] && ok "the submenu opens beside the menu ($sx,$sy)" ||
        fail "the submenu covers the menu ($sx,$sy ${sw}x$sh)"
else
    fail "no submenu popup of the menu"
fi
grim "$work/submenu.png" || fail "grim could not save the screenshot of the submenu"
swaymsg -t get_tree | grep -c "\"pid\": $program_pid," | grep -qx 1 && ok "still one window of the program" ||
    fail "the submenu made a window"
pointer move $(row 4) && pointer click || fail "pointer on Enable proxy server"
enabled() { "$cli" ctl status --json 2>/dev/null | grep -q '"Enabled": true'; }
if wait_for enabled; then ok "a click on the popup's Enable proxy server switched proxying on"; else fail "the click did not reach the item"; fi
anchor_gone() { ! swaymsg -t get_tree | grep -q "\"pid\": $program_pid,"; }
if wait_for anchor_gone; then ok "the menu closed and its anchor went with it"; else fail "the anchor stayed after the menu closed"; fi

# Opened again now that the program has had input: Qt asks for the anchor to be activated when
# it takes the focus, and sway dismisses the popups of a window that asks so; the menu opens once
# more and then stays.
# The pointer stays where the menu opens (sway dismisses the popups then).
# settled_popup N: after the first N popups, the newest is configured and drawn into and was not
# dismissed.
settled_popup() {
    python3 - "$work/program.log" "$1" <<'PY'
import re, sys
log = open(sys.argv[1], errors="replace").read()
popups = list(re.finditer(r"xdg_surface@(\d+)\.get_popup\(new id xdg_popup@(\d+)", log))
if len(popups) <= int(sys.argv[2]):
    sys.exit(1)
m = popups[-1]
rest = log[m.end():]
if not (re.search(r"xdg_popup@%s\.configure\(" % m.group(2), rest)
        and re.search(r"xdg_surface@%s\.ack_configure" % m.group(1), rest)):
    sys.exit(1)
sys.exit(1 if re.search(r"xdg_popup@%s\.popup_done\(" % m.group(2), rest) else 0)
PY
}
popups_before=$(grep -c '\.get_popup(' "$work/program.log" || true)
"$cli" ctl menu >/dev/null 2>&1 || fail "ctl menu, a third time"
if wait_for settled_popup "$popups_before"; then
    if wait_for shown_at $((anchor_x + px)) $((anchor_y + py)) "$pw" "$ph"; then
        ok "opened after input, the menu stays on the screen"
    else
        fail "opened after input, the menu is not on the screen"
    fi
else
    fail "opened after input, the menu did not stay open"
fi
# The user moves to an entry: the menu follows the pointer and stays open.
pointer move $(row 2) || fail "pointer on the menu"
settled_popup "$popups_before" || fail "the menu was dismissed when the pointer came"
grim "$work/again.png" || fail "grim could not save the screenshot of the third opening"
pointer quit || true

kill "$program_pid"
if wait "$program_pid"; then ok "relayvane ends on SIGTERM with status 0"; else fail "relayvane's exit status $?"; fi
program_pid=

if [ "$failures" -gt 0 ]; then
    grep -v '^\[' "$work/program.log" | tail -20 >&2
    echo "wayland-popup: $failures check(s) failed" >&2
    exit 1
fi
echo "wayland-popup: all checks passed"
