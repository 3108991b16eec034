# shellcheck shell=bash
# A desktop with a StatusNotifierItem host for the scripts that need one: a headless sway and
# waybar with its tray module (waybar is the watcher and the host, and draws the items' D-Bus
# menus with libdbusmenu-gtk). Sourced, not run; the caller is inside a private session bus
# (dbus-run-session), not root (sway refuses root), and has set XDG_RUNTIME_DIR and HOME.
#
#   sw_wait_for CMD...        polls CMD up to 600 times, a tenth of a second apart
#   sw_start_sway DIR         sway on a 1024x768 headless output, its log in DIR/sway.log; exports
#                             SWAYSOCK and WAYLAND_DISPLAY
#   sw_start_waybar DIR       waybar, a 30-pixel bar at the top with only the tray (on the left),
#                             its log in DIR/waybar.log; returns once the watcher is on the bus
#   sw_stop_waybar            ends waybar alone (the watcher and the host leave the bus)
#   sw_tray_items             the items registered with the watcher, one a line
#   sw_stop                   ends what sw_start_* started
# Colours the pictures are measured against: the screen's background and the bar's.
SW_BACKGROUND="1f5f3f"
SW_BAR="202428"
sw_sway_pid=
sw_waybar_pid=

sw_wait_for() {
    local _
    for _ in $(seq 600); do
        if "$@"; then return 0; fi
        sleep 0.1
    done
    return 1
}

sw_start_sway() {
    local dir=$1
    unset DISPLAY WAYLAND_DISPLAY SWAYSOCK
    cat >"$dir/sway.cfg" <<CFG
output HEADLESS-1 resolution 1024x768 position 0 0
output * bg #$SW_BACKGROUND solid_color
default_border none
default_floating_border none
CFG
    WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman \
        sway --config "$dir/sway.cfg" >"$dir/sway.log" 2>&1 &
    sw_sway_pid=$!
    if ! sw_wait_for _sw_sway_ready; then
        cat "$dir/sway.log" >&2
        echo "FAIL: sway did not start" >&2
        return 1
    fi
    export SWAYSOCK WAYLAND_DISPLAY
}

_sw_sway_ready() {
    kill -0 "$sw_sway_pid" 2>/dev/null || return 1
    SWAYSOCK=$(ls "$XDG_RUNTIME_DIR"/sway-ipc.*.sock 2>/dev/null | head -1)
    WAYLAND_DISPLAY=$(cd "$XDG_RUNTIME_DIR" && ls wayland-* 2>/dev/null | grep -v lock | head -1)
    [ -n "$SWAYSOCK" ] && [ -n "$WAYLAND_DISPLAY" ] && SWAYSOCK=$SWAYSOCK swaymsg -t get_version >/dev/null 2>&1
}

sw_start_waybar() {
    local dir=$1
    cat >"$dir/waybar.json" <<'CFG'
{
    "layer": "top",
    "position": "top",
    "height": 30,
    "modules-left": ["tray"],
    "modules-center": [],
    "modules-right": [],
    "tray": { "icon-size": 22, "spacing": 8 }
}
CFG
    cat >"$dir/waybar.css" <<CSS
* { font-family: sans-serif; font-size: 13px; }
window#waybar { background: #$SW_BAR; color: #ffffff; }
#tray { padding: 0 8px; }
CSS
    # No accessibility bus to look for; GTK's own settings from the private HOME.
    NO_AT_BRIDGE=1 GDK_BACKEND=wayland waybar --config "$dir/waybar.json" --style "$dir/waybar.css" \
        >"$dir/waybar.log" 2>&1 &
    sw_waybar_pid=$!
    if ! sw_wait_for _sw_watcher_up; then
        cat "$dir/waybar.log" >&2
        echo "FAIL: waybar's tray never put its StatusNotifierWatcher on the bus" >&2
        return 1
    fi
}

_sw_watcher_up() {
    kill -0 "$sw_waybar_pid" 2>/dev/null || return 1
    gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus \
        -m org.freedesktop.DBus.NameHasOwner org.kde.StatusNotifierWatcher 2>/dev/null | grep -q true
}

sw_stop_waybar() {
    if [ -n "$sw_waybar_pid" ] && kill -0 "$sw_waybar_pid" 2>/dev/null; then
        kill "$sw_waybar_pid" 2>/dev/null || true
        wait "$sw_waybar_pid" 2>/dev/null || true
    fi
    sw_waybar_pid=''
    sw_wait_for _sw_watcher_gone
}

_sw_watcher_gone() { ! gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus \
    -m org.freedesktop.DBus.NameHasOwner org.kde.StatusNotifierWatcher 2>/dev/null | grep -q true; }

sw_tray_items() {
    gdbus call --session -d org.kde.StatusNotifierWatcher -o /StatusNotifierWatcher \
        -m org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems \
        2>/dev/null | grep -o "'[^']*'" | tr -d "'"
}

sw_stop() {
    local pid
    for pid in "$sw_waybar_pid" "$sw_sway_pid"; do
        if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
            kill "$pid" 2>/dev/null || true
            wait "$pid" 2>/dev/null || true
        fi
    done
    sw_waybar_pid='' sw_sway_pid=''
}
