#!/usr/bin/env bash
# Runs the real program as scripts/run starts it on a virtual X display and
# clicks the middle button over the workspace's terminal while the program in
# it asked for mouse reports (`printf '\e[?1000h'; cat -v`), with PRIMARY
# owned by another program: a middle click types nothing into the program,
# Shift with a middle click types PRIMARY's text once. Then, with the reports
# off again, a middle click pastes as before.
#   check-terminal-mouse-mode-paste.sh <tessaron binary>
set -u
binary=$1
# shellcheck source=../../support/real-program.sh
source "$(dirname "$0")/../../support/real-program.sh"
real_program_begin tessaron-terminal-mouse-mode-paste "$@"
command -v xclip >/dev/null || { echo "FAIL: xclip is missing (scripts/install-deps installs it)"; exit 1; }

unset QT_QPA_PLATFORM TESSARON_LIBGHOSTTY_PATH TESSARON_GHOSTTY_ALLOW_SYSTEM_PATHS
export QT_LOGGING_RULES="tessaron.shell.info=true;tessaron.terminal.info=true;tessaron.terminal.debug=true"
if [[ $(id -u) -eq 0 ]]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
primary_owner=
cleanup() {
  [[ -n "$primary_owner" ]] && kill "$primary_owner" 2>/dev/null
  real_program_cleanup
}
trap cleanup EXIT

type_line() { xdotool type --delay 20 -- "$1"; xdotool key Return; }
holds() { [[ -f "$1" && "$(cat "$1")" == "$2" ]]; }
runs_below() { # pid name
  local child
  for child in $(pgrep -P "$1"); do
    [[ $(cat "/proc/$child/comm" 2>/dev/null) == "$2" ]] && return 0
    runs_below "$child" "$2" && return 0
  done
  return 1
}
primary_is() { [[ "$(xclip -o -selection primary 2>/dev/null)" == "$wanted" ]]; }

start_with_window home
xdotool key ctrl+i
wait_for 150 logged "terminal panel embeddedTerminalPanel at" || fail "Ctrl+I showed no terminal panel"
sleep 1.5 # the shell's first prompt
type_line "echo ready > $root/m0"
wait_for 150 test -s "$root/m0" || { type_line "echo ready > $root/m0"; wait_for 150 test -s "$root/m0"; } \
  || fail "a typed command did not reach the shell"
read -r px py pw ph < <(grep "terminal panel embeddedTerminalPanel at" "$root/log" | tail -1 \
  | sed 's/.* at \([0-9-]*\),\([0-9-]*\) \([0-9]*\)x\([0-9]*\).*/\1 \2 \3 \4/')
[[ -n "$ph" ]] || fail "the panel's place was not logged"
x=$((px + pw / 2)) y=$((py + ph / 2))

printf '%s' "qk-pasted" | xclip -selection primary -quiet >/dev/null 2>&1 &
primary_owner=$!
wanted=qk-pasted
wait_for 50 primary_is || fail "the primary selection could not be set for the check"

# ---- reports on: a middle click types nothing, Shift with it pastes ----
type_line "clear; printf '\\e[?1000h'; cat -v > $root/typed; printf '\\e[?1000l'"
wait_for 100 runs_below "$pid" cat || fail "the typed cat did not start"
sleep 0.5
xdotool mousemove "$x" "$y" click 2
sleep 1.5 # what a paste would have typed by now
xdotool keydown shift click 2 keyup shift
sleep 1.5
xdotool key Return
sleep 0.3
xdotool key ctrl+d
wait_for 100 eval '! runs_below "$pid" cat' || fail "cat did not end"
holds "$root/typed" "qk-pasted" \
  || fail "under mouse reports a middle click and a Shift+middle click typed '$(cat "$root/typed")', not 'qk-pasted' once"
echo "ok: under mouse reports a middle click typed nothing and Shift with it pasted PRIMARY once"

# ---- reports off again: a middle click pastes ----
type_line "clear"
xdotool type --delay 20 -- "echo "
xdotool mousemove "$x" "$y" click 2
sleep 1
xdotool type --delay 20 -- " > ~/after"
xdotool key Return
wait_for 150 test -e "$root/home/after" || fail "the command with the paste after the reports did not run"
holds "$root/home/after" "qk-pasted" || fail "after the reports a middle click pasted '$(cat "$root/home/after")'"
echo "ok: with the reports off again a middle click pasted PRIMARY"
