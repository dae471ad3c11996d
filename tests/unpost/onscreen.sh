# The common part of the on-screen tests, sourced by each after it has set
# lang, shots and bin (and window_wait, the seconds a window may take to show).
# Outside the X server it makes a private home and a free display and runs the
# test again inside them (and ends); inside, it sets work and db and defines
# the helpers: fail, picture, shot, window, focused, gone, sized, field.
if [ -z "${GLTOOL_ON_SCREEN:-}" ]; then
    # Outside: a private home and a free display, then this script again inside.
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    mkdir -p "$shots" "$work/home" "$work/runtime"
    chmod 700 "$work/runtime"
    rc=0
    env -u QT_QPA_PLATFORM GLTOOL_ON_SCREEN=1 HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" \
        XDG_DATA_HOME="$work/home/.local/share" XDG_RUNTIME_DIR="$work/runtime" LEDGER_LANGUAGE="$lang" \
        GLTOOL_WORK="$work" xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" "$0" "$lang" "$shots" || rc=$?
    exit $rc
fi

work=$GLTOOL_WORK
db=$work/company.db
fail() { echo "FAIL: $*"; tail -n 40 "$work/gltool.log"; import -window root "$shots/failed.png" 2>/dev/null || true; exit 1; }
picture() { import -window root "$@"; md5sum <"${@: -1}" | cut -d' ' -f1; }
# Takes screenshot $1 once the screen has settled: two pictures in a row the
# same (at most 50 tries). With a window id $2, the picture is of that window
# alone (one that must settle while another, animated, is on the screen).
shot() {
    local sum previous= target=${2:-root}
    for _ in $(seq 50); do
        sum=$(import -window "$target" "$work/settle.png"; md5sum <"$work/settle.png" | cut -d' ' -f1)
        [ "$sum" = "$previous" ] && { mv "$work/settle.png" "$shots/$1.png"; return 0; }
        previous=$sum
    done
    fail "the screen did not settle for $1"
}
# Waits (at most $window_wait s, 30 unless the test sets it) for a visible
# window whose name matches, and prints its id.
window() {
    local id
    for _ in $(seq $((${window_wait:-30} * 10))); do
        id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1) || true
        [ -n "$id" ] && { echo "$id"; return 0; }
        sleep 0.1
    done
    return 1
}
# Waits (at most 10 s) until the active window's name matches: keys typed then
# go to that window.
focused() {
    for _ in $(seq 100); do
        [[ $(xdotool getactivewindow getwindowname 2>/dev/null) =~ $1 ]] && return 0
        sleep 0.1
    done
    return 1
}
# Waits (at most 10 s) until no visible window's name matches.
gone() {
    for _ in $(seq 100); do
        xdotool search --onlyvisible --name "$1" >/dev/null 2>&1 || return 0
        sleep 0.1
    done
    return 1
}
# The visible window of process $1 that is $2 pixels wide and $3 high, if any.
sized() {
    local id
    for id in $(xdotool search --onlyvisible --pid "$1" 2>/dev/null); do
        eval "$(xdotool getwindowgeometry --shell "$id" 2>/dev/null)" || continue
        [ "$WIDTH" = "$2" ] && [ "$HEIGHT" = "$3" ] && { echo "$id"; return 0; }
    done
    return 1
}
field() { "$bin/gltool-cli" --company "$db" status | sed -n "s/^$1: //p"; }
