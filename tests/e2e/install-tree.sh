#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks the tree as a desktop and a packager see
# it, then makes the Debian package and checks that too.
#
# usage: tests/e2e/install-tree.sh [--help] [--no-deb] BUILD_DIR
#   The build folder must hold the three programs (and the compressed man pages: the targets
#   relayvane_man and relayvane_changelog, built with "all").
#   A tool that is missing (desktop-file-validate, appstreamcli, man, lintian, dpkg-deb, cpack)
#   fails the run under CI=true and skips it (status 77) otherwise.
set -euo pipefail

if [ "${1:-}" = "--help" ] || [ "${1:-}" = "-h" ]; then
    sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'
    exit 0
fi
deb=1
if [ "${1:-}" = "--no-deb" ]; then deb=0; shift; fi
[ $# -eq 1 ] || { echo "install-tree: give the build folder (see --help)" >&2; exit 2; }
build=$(cd "$1" && pwd)
id=org.relayvane.Relayvane

script_name=install-tree
# shellcheck source=tests/e2e/script-common.sh
. "$(cd "$(dirname "$0")" && pwd)/script-common.sh"
need desktop-file-validate appstreamcli man file
[ "$deb" = 1 ] && need cpack dpkg-deb dpkg-shlibdeps lintian

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || {
    cat "$work/install.log" >&2
    fail "cmake --install"
    exit 1
}

# --- The programs -------------------------------------------------------------------------------
for p in relayvane relayvane-cli relayvane-service; do
    if [ -x "$prefix/bin/$p" ] && "$prefix/bin/$p" --help >/dev/null; then ok "bin/$p runs --help"; else fail "bin/$p"; fi
done

# --- Launcher, icons, metainfo ------------------------------------------------------------------
desktop=$prefix/share/applications/$id.desktop
if out=$(desktop-file-validate "$desktop" 2>&1) && [ -z "$out" ]; then ok "desktop-file-validate"; else fail "desktop-file-validate: $out"; fi
value() { sed -n "s/^$1=//p" "$desktop" | head -1; }
exec_program=$(value Exec | cut -d' ' -f1)
[ -x "$prefix/bin/$exec_program" ] && ok "Exec=$exec_program is installed" || fail "Exec names $exec_program, not an installed program"
[ "$(value Icon)" = "$id" ] && ok "Icon=$id" || fail "Icon is '$(value Icon)', not the app id"
[[ $(value Categories) == Network\;* ]] && ok "Categories=Network;" || fail "Categories: $(value Categories)"
# The launcher's name is the app id the windows carry (what Wayland compositors match them by).
strings "$prefix/bin/relayvane" | grep -x "$id" >/dev/null && ok "relayvane carries the app id" || fail "relayvane does not carry $id"

for size in 16 22 24 32 48 64 128 256; do
    png=$prefix/share/icons/hicolor/${size}x${size}/apps/$id.png
    if file "$png" 2>/dev/null | grep -q "PNG image data, $size x $size,"; then :; else fail "icon $png: $(file -b "$png" 2>&1)"; fi
done
svg=$prefix/share/icons/hicolor/scalable/apps/$id.svg
grep -q '<svg' "$svg" 2>/dev/null && ok "hicolor icons, scalable included" || fail "no scalable icon"

metainfo=$prefix/share/metainfo/$id.metainfo.xml
if out=$(appstreamcli validate --no-net --pedantic "$metainfo" 2>&1); then ok "appstreamcli validate"; else fail "appstreamcli validate: $out"; fi
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" && ok "metainfo launches the launcher" ||
    fail "metainfo names another launcher"

# --- Man pages ----------------------------------------------------------------------------------
for p in relayvane relayvane-cli relayvane-service; do
    page=$prefix/share/man/man1/$p.1.gz
    if ! out=$(MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -l "$page" 2>"$work/man.err"); then
        fail "man -l $page"
    elif [ -s "$work/man.err" ]; then
        fail "man -l $page warns: $(cat "$work/man.err")"
    elif ! grep -q "^NAME" <<<"$out" || ! grep -q "^ *$p - " <<<"$out"; then
        fail "man page $p has no NAME line for $p"
    else
        ok "man $p renders"
    fi
done
# The version each page, the newest release in the metainfo and the package changelog name is the
# programs' own: those texts are written by hand, so a release that forgets one shows here.
version=$("$prefix/bin/relayvane-cli" --version | grep -o '[0-9][0-9.]*' | head -n 1)
for p in relayvane relayvane-cli relayvane-service; do
    zcat "$prefix/share/man/man1/$p.1.gz" | grep -q "^\.TH .* \"relayvane $version\" " ||
        fail "man page $p.1 does not name version $version"
done
newest=$(grep -o '<release version="[^"]*"' "$metainfo" | head -n 1 | cut -d'"' -f2)
[ "$newest" = "$version" ] || fail "the newest release in the metainfo is $newest, the programs are $version"
zcat "$prefix/share/doc/relayvane/changelog.gz" | head -n 1 | grep -q "^relayvane ($version) " ||
    fail "the package changelog does not start with version $version"
# Every command relayvane-cli lists has its paragraph in the page.
cli_page=$(MANWIDTH=200 man -l "$prefix/share/man/man1/relayvane-cli.1.gz" 2>/dev/null)
for c in $("$prefix/bin/relayvane-cli" --help | sed -n '/^Commands:/,/^$/p' | awk 'NR>1 && NF {print $1}'); do
    grep -q "^ *$c\b" <<<"$cli_page" || fail "man relayvane-cli lacks the command $c"
done

# --- Completions --------------------------------------------------------------------------------
bashcomp=$prefix/share/bash-completion/completions
for p in relayvane relayvane-cli relayvane-service; do
    [ -f "$bashcomp/$p" ] || fail "no bash completion for $p"
done
zshcomp=$(find "$prefix/share/zsh" -name _relayvane 2>/dev/null | head -1)
[ -n "$zshcomp" ] && head -1 "$zshcomp" | grep -q '^#compdef relayvane relayvane-cli relayvane-service' &&
    ok "zsh completion" || fail "no zsh completion for the three programs"
if [ -f /usr/share/bash-completion/bash_completion ]; then
    # Complete "relayvane-cli <TAB>" as bash would and compare with the commands the program has.
    got=$(bash -c '
        source /usr/share/bash-completion/bash_completion
        source "$1/relayvane-cli"
        COMP_WORDS=(relayvane-cli ""); COMP_CWORD=1; COMP_LINE="relayvane-cli "; COMP_POINT=${#COMP_LINE}
        _relayvane_cli relayvane-cli "" relayvane-cli
        printf "%s\n" "${COMPREPLY[@]}" | grep -v "^-" | sort' _ "$bashcomp")
    want=$("$prefix/bin/relayvane-cli" --help | sed -n '/^Commands:/,/^$/p' | awk 'NR>1 && NF {print $1}' | sort)
    [ "$got" = "$want" ] && ok "bash completes every relayvane-cli command" ||
        fail "bash completion offers [$(echo $got)], the program has [$(echo $want)]"
    got=$(bash -c '
        source /usr/share/bash-completion/bash_completion
        source "$1/relayvane-cli"
        COMP_WORDS=(relayvane-cli ctl ""); COMP_CWORD=2; COMP_LINE="relayvane-cli ctl "; COMP_POINT=${#COMP_LINE}
        _relayvane_cli relayvane-cli "" ctl
        printf "%s\n" "${COMPREPLY[@]}" | sort' _ "$bashcomp")
    [ "$(echo $got)" = "delete download enable menu status switch use" ] && ok "bash completes ctl's commands" ||
        fail "ctl completion: $(echo $got)"
else
    need bash-completion-is-installed
fi

# --- The service's user unit --------------------------------------------------------------------
unit=$prefix/lib/systemd/user/relayvane-service.service
start=$(sed -n 's/^ExecStart=//p' "$unit" 2>/dev/null)
[ "$start" = "$prefix/bin/relayvane-service serve" ] && ok "user unit starts $start" ||
    fail "user unit ExecStart is '$start'"
grep -qx 'WantedBy=default.target' "$unit" 2>/dev/null || fail "user unit is not wanted by default.target"
# The unit's command as the user manager runs it, for a user with no store yet: in a network
# namespace of its own, so that a service the user already runs on that port is left alone and
# nothing can leave the machine. It must answer on its default address and end cleanly on SIGTERM.
if unshare -rn true 2>/dev/null; then
    unit_home=$work/unit-home
    mkdir -p "$unit_home"
    unit_status=0
    unshare -rn env -i HOME="$unit_home" PATH=/usr/sbin:/usr/bin:/sbin:/bin START="$start" bash -c '
        ip link set lo up || exit 5
        $START 2>"$HOME/serve.log" &
        pid=$!
        for _ in $(seq 1 150); do
            if curl -fsS -o /dev/null --max-time 2 http://127.0.0.1:8731/ 2>/dev/null; then
                kill -TERM "$pid"
                wait "$pid"
                exit $?
            fi
            kill -0 "$pid" 2>/dev/null || exit 3
            sleep 0.1
        done
        kill -KILL "$pid"
        exit 4' || unit_status=$?
    if [ "$unit_status" = 0 ]; then
        ok "the user unit's command serves on 127.0.0.1:8731 and stops cleanly"
    else
        fail "the user unit's command (status $unit_status): $(tail -n 5 "$unit_home/serve.log" 2>/dev/null)"
    fi
else
    echo "install-tree: no network namespace can be made here to run the user unit's command" >&2
    [ "${CI:-}" = true ] && fail "the user unit's command was not run"
fi

# Nothing is installed to start for every user, and nothing outside the prefix.
[ ! -e "$prefix/etc/xdg/autostart" ] || fail "an autostart entry for every user was installed"
grep -v "^$prefix/" "$build/install_manifest.txt" && fail "files installed outside the prefix" || true

# --- The Debian package -------------------------------------------------------------------------
if [ "$deb" = 1 ]; then
    (cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1) || {
        cat "$work/cpack.log" >&2
        fail "cpack -G DEB"
        exit 1
    }
    pkg=$(ls "$work"/pkg/relayvane_*.deb)
    list=$(dpkg-deb -c "$pkg" | awk '{print $6}')
    for f in ./usr/bin/relayvane ./usr/bin/relayvane-cli ./usr/bin/relayvane-service \
        ./usr/share/applications/$id.desktop ./usr/share/metainfo/$id.metainfo.xml \
        ./usr/share/icons/hicolor/scalable/apps/$id.svg ./usr/share/icons/hicolor/48x48/apps/$id.png \
        ./usr/share/man/man1/relayvane-cli.1.gz ./usr/share/bash-completion/completions/relayvane-cli \
        ./usr/share/zsh/vendor-completions/_relayvane ./usr/lib/systemd/user/relayvane-service.service \
        ./usr/share/doc/relayvane/copyright; do
        grep -qx "$f" <<<"$list" || fail "the package lacks $f"
    done
    packaged_unit=$(dpkg-deb --fsys-tarfile "$pkg" | tar -xO ./usr/lib/systemd/user/relayvane-service.service)
    grep -qx 'ExecStart=/usr/bin/relayvane-service serve' <<<"$packaged_unit" &&
        ok "packaged unit starts /usr/bin/relayvane-service" ||
        fail "the packaged unit does not start /usr/bin/relayvane-service"
    depends=$(dpkg-deb -f "$pkg" Depends)
    for lib in libc6 libqt6core6 libcurl4 libsqlite3-0; do
        grep -q "\b$lib\b" <<<"$depends" || fail "Depends lacks $lib (found: $depends)"
    done
    ok "Depends: $depends"
    if lintian --fail-on error "$pkg" >"$work/lintian.log" 2>&1; then
        ok "lintian: no errors ($(grep -c '^W:' "$work/lintian.log" || true) warnings)"
    else
        fail "lintian: $(grep '^E:' "$work/lintian.log" || cat "$work/lintian.log")"
    fi
fi

if [ "$failures" -gt 0 ]; then
    echo "install-tree: $failures check(s) failed" >&2
    exit 1
fi
echo "install-tree: all checks passed"
