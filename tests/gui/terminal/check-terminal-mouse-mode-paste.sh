#!/usr/bin/env bash
# Runs the real program as scripts/run starts it on a virtual X display and
# clicks the middle button over the workspace's terminal while the program in
# it asked for mouse reports (as `printf '\e[?1000h'; cat -v` does), with PRIMARY
# owned by another program: a middle click types nothing into the program,
# Shift with a middle click types PRIMARY's text once. Then, with the reports
# off again, a middle click pastes as before.
#   check-terminal-mouse-mode-paste.sh <tessaron binary>
set -u
binary=$1
# shellcheck source=../../support/real-program.sh
source "$(dirname "$0")/../../support/real-program.sh"
real_program_begin tessaron-terminal-mouse-mode-paste "$@"
# shellcheck source=../../support/terminal-window.sh
source "$(dirname "$0")/../../support/terminal-window.sh"
terminal_check_environment
open_terminal_panel

set_primary "qk-pasted"

# ---- reports on: a middle click types nothing, Shift with it pastes ----
# The program: asks for mouse reports (as `printf '\e[?1000h'; cat -v` does)
# and writes every byte it gets to a file as it comes, until Ctrl+D.
cat >"$root/reports.py" <<'PY'
import os, sys, termios, tty
out = open(sys.argv[1], "ab", buffering=0)
saved = termios.tcgetattr(0)
tty.setraw(0)
os.write(1, b"\x1b[?1000h")
try:
    while True:
        data = os.read(0, 4096)
        if not data:
            break
        out.write(data.split(b"\x04")[0])
        if b"\x04" in data:
            break
finally:
    os.write(1, b"\x1b[?1000l")
    termios.tcsetattr(0, termios.TCSADRAIN, saved)
PY
: >"$root/typed"
type_line "clear; python3 $root/reports.py $root/typed"
# The terminal reports the mouse to it: a turn of the wheel comes through.
reported() { xdotool mousemove "$x" "$y" click 5; grep -qa $'\e\[M' "$root/typed"; }
wait_for 150 reported || fail "the program asking for mouse reports got none"
pastes() { grep -ao "qk-pasted" "$root/typed" | wc -l; }
xdotool mousemove "$x" "$y" click 2
# A paste the plain click asked for would come before the one asked for now.
xdotool keydown shift click 2 keyup shift
wait_for 150 at_least 1 pastes || fail "under mouse reports a Shift+middle click pasted nothing"
# PRIMARY's owner has answered every question asked before this one.
wait_for 50 primary_is || fail "PRIMARY's owner no longer answers"
xdotool key ctrl+d
wait_for 100 eval '! runs_below "$pid" python3' || fail "the program asking for mouse reports did not end"
[[ $(pastes) == 1 ]] || fail "under mouse reports a middle click and a Shift+middle click pasted $(pastes) times"
echo "ok: under mouse reports a middle click typed nothing and Shift with it pasted PRIMARY once"

# ---- reports off again: a middle click pastes ----
type_line "clear"
xdotool type --delay 20 -- "echo "
xdotool mousemove "$x" "$y" click 2
# The owner has answered the click's question: its text comes before the
# keys typed from here on.
wait_for 50 primary_is || fail "PRIMARY's owner no longer answers"
xdotool type --delay 20 -- " > ~/after"
xdotool key Return
wait_for 150 test -e "$root/home/after" || fail "the command with the paste after the reports did not run"
holds "$root/home/after" "qk-pasted" || fail "after the reports a middle click pasted '$(cat "$root/home/after")'"
echo "ok: with the reports off again a middle click pasted PRIMARY"
