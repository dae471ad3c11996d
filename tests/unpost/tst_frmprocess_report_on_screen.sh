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
# Takes screenshot $1 once the screen has settled: two pictures in a row the
# same (at most 50 tries).
shot() {
    local sum previous=
    for _ in $(seq 50); do
        import -window root "$work/settle.png"
        sum=$(md5sum <"$work/settle.png" | cut -d' ' -f1)
        [ "$sum" = "$previous" ] && { mv "$work/settle.png" "$shots/$1.png"; return 0; }
        previous=$sum
    done
    fail "the screen did not settle for $1"
}
# Waits (at most 60 s) for a visible window whose name matches, and prints its id.
window() {
    local id
    for _ in $(seq 600); do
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
