#!/usr/bin/env bash
# Presses Alt+Space three times in a row on a real X display while the key is
# grabbed system-wide, first with the window focused, then with the focus on
# the root window (the pointer still over the window, so the key's release is
# reported to the window while its press goes to the grab). Every press must
# toggle dictation exactly once: a release that lands on the window still ends
# the press.
#   check-hotkey-presses.sh <tessaron binary>
set -u
binary=$1
# shellcheck source=../../support/real-program.sh
source "$(dirname "$0")/../../support/real-program.sh"
real_program_begin tessaron-hotkey "$@"
toggles() { grep -c "dictation toggled" "$root/log"; }
# The program's windows other than the main one (its alerts).
others() { xdotool search --onlyvisible --pid "$pid" 2>/dev/null | grep -v "^$wid$"; }

mkdir -p "$root/home" "$root/config" "$root/data" "$root/cache"
export HOME=$root/home XDG_CONFIG_HOME=$root/config XDG_DATA_HOME=$root/data XDG_CACHE_HOME=$root/cache
unset QT_QPA_PLATFORM
export QT_LOGGING_RULES="tessaron.shell.info=true;tessaron.hotkey.info=true"
"$binary" >"$root/log" 2>&1 &
pid=$!

wid=$(xdotool search --sync --onlyvisible --pid "$pid" 2>/dev/null | head -1)
[[ -n "$wid" ]] || fail "no window appeared"
for _ in $(seq 300); do grep -q "start-up finished" "$root/log" && break; sleep 0.1; done
grep -q "start-up finished" "$root/log" || fail "start-up did not finish"
grep -q "Alt+Space grabbed" "$root/log" || fail "Alt+Space was not grabbed system-wide"
screen_root=$(xwininfo -root | awk '/Window id:/{print $4}')
# The window sits at 80,50 (1440x900) once enlarged; the middle of the screen
# is inside it either way.
xdotool mousemove 800 500

# One press: the focus goes where the case wants it, Alt+Space, then the
# toggle count must reach the expected figure. This build has no recogniser,
# so each start shows an error alert; it is closed before the next press.
press() {
  local focus=$1 expected=$2 alert= count
  xdotool windowfocus --sync "$focus" 2>/dev/null || xdotool windowfocus "$focus"
  sleep 0.2
  xdotool key alt+space
  for _ in $(seq 300); do
    count=$(toggles)
    ((count >= expected)) && break
    sleep 0.1
  done
  ((count == expected)) || fail "$3: after press $expected in all, dictation toggled $count times"
  for _ in $(seq 300); do
    alert=$(others | head -1)
    [[ -n "$alert" ]] && break
    sleep 0.1
  done
  [[ -n "$alert" ]] || fail "$3: no alert after press $expected"
  xdotool windowfocus --sync "$alert" 2>/dev/null || xdotool windowfocus "$alert"
  xdotool key Return
  for _ in $(seq 300); do
    [[ -z "$(others)" ]] && break
    sleep 0.1
  done
  [[ -z "$(others)" ]] || fail "$3: the alert after press $expected stayed open"
}

for n in 1 2 3; do press "$wid" "$n" "window focused"; done
echo "ok: three presses with the window focused toggled dictation three times"
for n in 4 5 6; do press "$screen_root" "$n" "root focused"; done
echo "ok: three presses with the root window focused toggled dictation three times"

# Nothing late: a swallowed or doubled press would show by now.
sleep 0.5
count=$(toggles)
[[ "$count" == 6 ]] || fail "dictation toggled $count times for six presses"
echo "ok: six presses, six toggles"
