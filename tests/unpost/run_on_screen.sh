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

source "$(dirname "${BASH_SOURCE[0]}")/onscreen.sh"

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
focused "$login_title" || fail "the login dialog does not have the keyboard"
shot 1-login
xdotool type administrator
xdotool key Return
tools=$(window '^工具$') || fail "no tools window"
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
focused '^gltool$' || fail "the question does not have the keyboard"
# The progress window's clip runs behind the question: the question's own picture settles.
shot 3-question "$question"
xdotool key Return

# While the request waits: the progress window (367 x 95, centred on the tools
# window) changes, the question is gone, and the switch takes no click.
gone '^gltool$' || fail "the question is still on the screen"
for _ in $(seq 100); do sized "$tool" 367 95 >/dev/null && break; sleep 0.1; done
sized "$tool" 367 95 >/dev/null || fail "no progress window"
# The first picture may be of the window before it has painted; after it, three
# different pictures of the clip (at most 100 crops).
px=$((tx + tw / 2 - 183)) py=$((ty + th / 2 - 47))
rm -f "$shots"/4-progress-*.png
first=$(picture -crop "367x95+$px+$py" "$shots/4-progress-0.png")
i=0 distinct=0 seen=" $first "
while [ "$distinct" -lt 3 ]; do
    [ "$i" -ge 100 ] && fail "the progress window did not change on the screen ($distinct new pictures in $i)"
    i=$((i + 1))
    sum=$(picture -crop "367x95+$px+$py" "$shots/4-progress-$i.png")
    [[ $seen == *" $sum "* ]] || { seen="$seen$sum " distinct=$((distinct + 1)); }
done
import -window root "$shots/5-running.png"
gone '^gltool$' || fail "the question is still on the screen"
xdotool mousemove --window "$tools" 56 68 click 1
# The click is in the program's hands before the other session lets go: the
# clip, played by the same event loop, changes twice after it.
previous=$(picture -crop "367x95+$px+$py" "$work/clip.png") changed=0
for _ in $(seq 100); do
    sum=$(picture -crop "367x95+$px+$py" "$work/clip.png")
    [ "$sum" != "$previous" ] && changed=$((changed + 1)) previous=$sum
    [ "$changed" -ge 2 ] && break
done
[ "$changed" -ge 2 ] || fail "the progress window stood still after the click on the switch"

# The other session lets go; the report opens.
echo "COMMIT;" >&3
exec 3>&-
report=$(window "$report_title") || fail "no report"
focused "$report_title" || fail "the report does not have the keyboard"
shot 6-report
xdotool key Return
gone "$report_title" || fail "the report did not close"
shot 7-after

[ "$(field posted)" = "$written_off" ] || fail "posted vouchers left: $(field posted), expected $written_off"
[ "$(field switch)" = disabled ] || fail "the click on the switch during the run was taken"
echo "passed: $distinct new pictures of the progress window in $i crops; screenshots in $shots"
