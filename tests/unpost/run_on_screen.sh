#!/usr/bin/env bash
# gltool on a real X server (Xvfb with the openbox window manager), driven the
# way a user drives it (xdotool), with screenshots (ImageMagick's import) kept
# for whoever wants to look at them. A de-posting run waits because another
# session (a sqlite3 process) holds the company's write lock; while it waits
# the progress window must be on the screen and changing (its clip plays), the
# answered question must be gone, and a click on the tools window's switch
# button must change nothing. Once the other session lets go the report opens
# and the run has de-posted what it should.
#
#   run_on_screen.sh LANGUAGE SHOTS_DIR     (GLTOOL_BIN_DIR: the programs)
# Exit 0 passed, 1 failed, 77 skipped (a tool missing).
set -euo pipefail

lang=${1:-cht}
shots=${2:-$PWD/screens-$lang}
bin=${GLTOOL_BIN_DIR:?GLTOOL_BIN_DIR names the folder of gltool and gltool-cli}

for tool in xvfb-run Xvfb openbox xdotool import sqlite3 stdbuf md5sum; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done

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
shot() { import -window root "$shots/$1.png"; }
# Waits (at most 30 s) for a visible window whose name matches, and prints its id.
window() {
    local id
    for _ in $(seq 300); do
        id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1) || true
        [ -n "$id" ] && { echo "$id"; return 0; }
        sleep 0.1
    done
    return 1
}
field() { "$bin/gltool-cli" --company "$db" status | sed -n "s/^$1: //p"; }

case $lang in
    chs) login_title='^系统工具$' report_title='^凭证反过账结果$' ;;
    cht) login_title='^系統工具$' report_title='^傳票取消過帳結果$' ;;
    *)   login_title='^System Tools$' report_title='^Unposting Results$' ;;
esac

openbox >/dev/null 2>&1 &
wm=$!
demo=$("$bin/gltool-cli" demo "$db" --vouchers 400 --seed 5 --register)
written_off=$(sed -n 's/^posted-written-off: //p' <<<"$demo")
[ "$(field posted)" -gt "$written_off" ] || fail "the demo company has nothing to de-post"

# Under AddressSanitizer: libxkbcommon-x11 strndup()s a string of the X
# server's reply that has no NUL within the bound, which the strict string
# check reports as an overflow inside that library; the check stays off here.
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}strict_string_checks=0" "$bin/gltool" >"$work/gltool.log" 2>&1 &
tool=$!
holder=
cleanup() {
    kill "$tool" 2>/dev/null || true
    [ -n "$holder" ] && kill "$holder" 2>/dev/null || true
    kill "$wm" 2>/dev/null || true
}
trap cleanup EXIT

login=$(window "$login_title") || fail "no login dialog"
sleep 0.5
shot 1-login
xdotool type administrator
xdotool key Return
tools=$(window '^工具$') || fail "no tools window"
sleep 0.5
shot 2-tools

# Another session takes the company's write lock and keeps it.
mkfifo "$work/hold"
stdbuf -o0 sqlite3 "$db" <"$work/hold" >"$work/holder.out" 2>&1 &
holder=$!
exec 3>"$work/hold"
echo "BEGIN IMMEDIATE; SELECT 'held';" >&3
for _ in $(seq 100); do grep -q held "$work/holder.out" && break; sleep 0.1; done
grep -q held "$work/holder.out" || fail "the other session did not get the lock"

# 全部反过账, then Yes.
eval "$(xdotool getwindowgeometry --shell "$tools")"
tx=$X ty=$Y tw=$WIDTH th=$HEIGHT
xdotool mousemove --window "$tools" 152 68 click 1
question=$(window '^gltool$') || fail "no question"
sleep 0.3
shot 3-question
xdotool key Return

# While the request waits: the progress window (367 x 95, centred on the tools
# window) changes, the question is gone, and the switch takes no click.
sleep 0.8
px=$((tx + tw / 2 - 183)) py=$((ty + th / 2 - 47))
for i in $(seq 8); do
    import -window root -crop "367x95+$px+$py" "$shots/4-progress-$i.png"
    sleep 0.15
done
shot 5-running
xdotool search --onlyvisible --name '^gltool$' >/dev/null 2>&1 && fail "the question is still on the screen"
xdotool mousemove --window "$tools" 56 68 click 1
sleep 0.5
distinct=$(md5sum "$shots"/4-progress-*.png | cut -d' ' -f1 | sort -u | wc -l)
[ "$distinct" -ge 3 ] || fail "the progress window did not change on the screen ($distinct distinct of 8)"

# The other session lets go; the report opens.
echo "COMMIT;" >&3
exec 3>&-
report=$(window "$report_title") || fail "no report"
sleep 0.5
shot 6-report
xdotool key Return
sleep 0.5
shot 7-after

[ "$(field posted)" = "$written_off" ] || fail "posted vouchers left: $(field posted), expected $written_off"
[ "$(field switch)" = disabled ] || fail "the click on the switch during the run was taken"
echo "passed: $distinct distinct pictures of the progress window; screenshots in $shots"
