#!/usr/bin/env bash
# The end of a long de-posting run on a real X server (Xvfb with the openbox
# window manager), driven with xdotool and photographed with ImageMagick's
# import. Between the end of the run's database work and the report on the
# screen the event loop must go on turning: the report of tens of thousands of
# lines is made on the run's worker while the progress window stays up and
# plays its clip, and the result dialog takes the text in pieces. The report
# then opens, and the run has de-posted what it should.
#
#   tst_frmprocess_report_on_screen.sh LANGUAGE SHOTS_DIR   (GLTOOL_BIN_DIR: the programs)
# GLTOOL_REPORT_VOUCHERS: the demo company's vouchers (default 200000).
# Exit 0 passed, 1 failed, 77 skipped (a tool missing).
set -euo pipefail

lang=${1:-chs}
shots=${2:-$PWD/screens-report-$lang}
bin=${GLTOOL_BIN_DIR:?GLTOOL_BIN_DIR names the folder of gltool and gltool-cli}
vouchers=${GLTOOL_REPORT_VOUCHERS:-200000}

for tool in xvfb-run Xvfb openbox xdotool import convert md5sum; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done

window_wait=60
source "$(dirname "${BASH_SOURCE[0]}")/onscreen.sh"
now() { date +%s%N; }

case $lang in
    chs) report_title='^凭证反过账结果$' ;;
    cht) report_title='^傳票取消過帳結果$' ;;
    *)   report_title='^Unposting Results$' ;;
esac

openbox >/dev/null 2>&1 &
wm=$!
demo=$("$bin/gltool-cli" demo "$db" --vouchers "$vouchers" --seed 3)
written_off=$(sed -n 's/^posted-written-off: //p' <<<"$demo")

props="ConnectString={Provider=SQLite;Data Source=$db};UserName=administrator;UserID=1;AcctID=demo;AcctName=Demo;SubID=GL;Setuptype=Standard;AcctClosed=0"
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}strict_string_checks=0" "$bin/gltool" "$props" >"$work/gltool.log" 2>&1 &
tool=$!
cleanup() {
    kill "$tool" 2>/dev/null || true
    kill "$wm" 2>/dev/null || true
}
trap cleanup EXIT

tools=$(window '^工具$') || fail "no tools window"
xdotool mousemove --window "$tools" 152 68
shot 0-tools
xdotool click 1
window '^gltool$' >/dev/null || fail "no question"
focused '^gltool$' || fail "the question does not have the keyboard"
xdotool key Return

# From the answer to the report the progress window plays its clip (a frame
# every 120 ms) until it goes: a picture of it that stays the same for 600 ms
# or more is a frozen event loop (a window that was hidden but whose end never
# reached the X server looks just so).
progress=
for _ in $(seq 600); do
    progress=$(sized "$tool" 367 95) && break
    sleep 0.05
done
[ -n "$progress" ] || fail "no progress window"
eval "$(xdotool getwindowgeometry --shell "$progress")"
area="367x95+$X+$Y"
i=0 frozen=0 longest=0 previous= since=
while sized "$tool" 367 95 >/dev/null; do
    i=$((i + 1))
    import -window root -crop "$area" "$work/progress.png" 2>/dev/null || continue
    t=$(now)
    sum=$(md5sum <"$work/progress.png" | cut -d' ' -f1)
    [ "$i" -eq 1 ] && cp "$work/progress.png" "$shots/1-progress.png"
    if [ "$sum" = "$previous" ]; then
        held=$(( (t - since) / 1000000 ))
        [ "$held" -gt "$longest" ] && longest=$held
        if [ "$held" -ge 600 ] && [ "$frozen" -eq 0 ]; then
            frozen=1
            cp "$work/progress.png" "$shots/2-frozen.png"
        fi
    else
        previous=$sum since=$t
    fi
    [ "$i" -ge 3000 ] && fail "the progress window did not go"
done
gone=$(now)

# Where it stood over the tools window: the tools window must paint there
# again at once. No screenshot taken 500 ms or more after the progress window
# went, while the report is not up yet, may show there anything but the tools
# window as it was before the run.
eval "$(xdotool getwindowgeometry --shell "$tools")"
px=${area#*+}; px=${px%+*}; py=${area##*+}
left=$(( X > px ? X : px )) top=$(( Y > py ? Y : py ))
right=$(( X + WIDTH < px + 367 ? X + WIDTH : px + 367 )) bottom=$(( Y + HEIGHT < py + 95 ? Y + HEIGHT : py + 95 ))
over="$((right - left))x$((bottom - top))+$((left - px))+$((top - py))"
convert "$shots/0-tools.png" -crop "$(( right - left ))x$(( bottom - top ))+$left+$top" +repage "$work/over-before.png"
before=$(md5sum <"$work/over-before.png" | cut -d' ' -f1)
stale=0 j=0
while ! xdotool search --onlyvisible --name "$report_title" >/dev/null 2>&1; do
    j=$((j + 1))
    import -window root -crop "$area" "$work/after.png" 2>/dev/null || continue
    age=$(( ($(now) - gone) / 1000000 ))
    convert "$work/after.png" -crop "$over" +repage "$work/over-after.png"
    if [ "$age" -ge 500 ] && [ "$(md5sum <"$work/over-after.png" | cut -d' ' -f1)" != "$before" ]; then
        stale=$((stale + 1))
        cp "$work/after.png" "$shots/2-stale-$age-ms.png"
    fi
    [ "$age" -ge 60000 ] && fail "no report within 60 s of the progress window's end"
done
echo "the report came $(( ($(now) - gone) / 1000000 )) ms after the progress window went ($j screenshots between)"
focused "$report_title" || fail "the report does not have the keyboard"
shot 3-report
[ "$frozen" -eq 0 ] || fail "the progress window's picture stood still for $longest ms"
[ "$stale" -eq 0 ] || fail "the tools window was not painted again where the progress window stood ($stale of $j screenshots)"

xdotool key Return
gone "$report_title" || fail "the report did not close"
shot 4-after
[ "$(field posted)" = "$written_off" ] || fail "posted vouchers left: $(field posted), expected $written_off"
echo "passed: $i screenshots of the progress window, none the same for 600 ms (longest $longest ms); screenshots in $shots"
