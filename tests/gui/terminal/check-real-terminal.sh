#!/usr/bin/env bash
# Runs the real program as scripts/run starts it (the terminal library beside
# the executable, no TESSARON_LIBGHOSTTY_PATH) on a virtual X display and checks
# the embedded terminal: the library loads, Ctrl+I shows the workspace's
# terminal, a typed command's output is drawn (its colours, not escape codes),
# Ctrl+C stops a `sleep`, and the end of the session is logged. A second run
# with a library path that does not load falls back and logs why.
#   check-real-terminal.sh <tessaron binary>
set -u
binary=$1
# shellcheck source=../../support/real-program.sh
source "$(dirname "$0")/../../support/real-program.sh"
real_program_begin tessaron-terminal "$@"
# shellcheck source=../../support/terminal-window.sh
source "$(dirname "$0")/../../support/terminal-window.sh" # type_line, runs_below
# Pixels of the screen whose channels are each within 0.2 of an RGB colour
# made of full and empty channels (the pane's overlay tints them). Empty
# channels are inverted so that every channel must be above 0.8: channel
# operations, not a per-pixel expression, which takes minutes on a busy machine.
pixels_near() { # r g b, each 0 or 255
  local inverted=
  [[ $1 == 0 ]] && inverted+=R
  [[ $2 == 0 ]] && inverted+=G
  [[ $3 == 0 ]] && inverted+=B
  import -window root "$root/shot.png" 2>/dev/null || return 1
  convert "$root/shot.png" -alpha off ${inverted:+-channel $inverted -negate} +channel \
    -separate -threshold 80% -evaluate-sequence min -format '%[fx:mean*w*h]' info: 2>/dev/null | cut -d. -f1
}
bar_shown() { local n; n=$(pixels_near "$@"); [[ -n "$n" && "$n" -gt 3000 ]]; }

unset QT_QPA_PLATFORM TESSARON_LIBGHOSTTY_PATH TESSARON_GHOSTTY_ALLOW_SYSTEM_PATHS
export QT_LOGGING_RULES="tessaron.shell.info=true;tessaron.terminal.info=true"
if [[ $(id -u) -eq 0 ]]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
start() { launch_in_home "$1"; } # home folder name

start home
wid=$(xdotool search --sync --onlyvisible --pid "$pid" 2>/dev/null | head -1)
[[ -n "$wid" ]] || fail "no window appeared"
wait_for 300 logged "start-up finished" || fail "start-up did not finish"
xdotool mousemove 800 500
xdotool windowfocus --sync "$wid" 2>/dev/null || true
sleep 0.5
xdotool key ctrl+i
wait_for 100 logged "terminal session .* started in" || fail "Ctrl+I started no terminal session"
logged "embedded terminal library loaded from beside the program" || fail "the library beside the program was not loaded"
echo "ok: the library beside the program loaded and Ctrl+I opened a terminal session"
sleep 1.5 # the shell's first prompt

# Output is drawn as the terminal's colours: a magenta bar, not escape codes.
type_line "printf '\\e[48;2;255;0;255m%60s\\e[0m\\n' ''"
wait_for 100 bar_shown 255 0 255 || fail "the typed command's output (a magenta bar) was not drawn"
echo "ok: a typed command's output shows"

# Ctrl+C stops a sleep: the next command runs at once. The key goes only
# once the sleep runs: earlier, the shell would still be reading its line.
type_line "sleep 600"
wait_for 300 runs_below "$pid" sleep || fail "the typed sleep did not start"
xdotool key ctrl+c
wait_for 300 eval '! runs_below "$pid" sleep' || fail "Ctrl+C did not stop the sleep"
type_line "clear; printf '\\e[48;2;0;255;255m%60s\\e[0m\\n' ''"
wait_for 80 bar_shown 0 255 255 || fail "after Ctrl+C the shell did not run the next command (sleep not stopped)"
echo "ok: Ctrl+C stopped the sleep"

type_line "exit 3"
wait_for 100 logged "terminal session .* ended with exit status 3" || fail "the end of the session was not logged"
echo "ok: the session's end is logged"
kill "$pid"; wait "$pid" 2>/dev/null; pid=

# A library path that does not load: the command line, and the reason logged.
TESSARON_LIBGHOSTTY_PATH=" $root/missing/libghostty.so " start home2
wait_for 300 logged "start-up finished" || fail "start-up did not finish (missing library)"
wid=$(xdotool search --onlyvisible --pid "$pid" 2>/dev/null | head -1)
xdotool mousemove 800 500
xdotool windowfocus --sync "$wid" 2>/dev/null || true
sleep 0.5
xdotool key ctrl+i
wait_for 100 logged "embedded terminal library not loaded, using the command line: Failed to load libghostty at $root/missing/libghostty.so (" \
  || fail "the failed load was not logged with its reason"
logged "terminal session .* started" && fail "a terminal session started without the library"
echo "ok: a library that does not load gives the command line, and the log says why"
