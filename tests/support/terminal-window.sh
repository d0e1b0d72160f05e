# shellcheck shell=bash
# Shared by the checks that drive the workspace terminal of the real window;
# sourced after real-program.sh, once real_program_begin has run.
#   terminal_check_environment: the program's environment for such a check
#     (xclip there, the platform's display, the terminal's log lines), and
#     an end that ends set_primary's owner and the program;
#   open_terminal_panel: starts the program (start_with_window), shows the
#     terminal panel with Ctrl+I and waits until a typed command reaches its
#     shell; sets px py pw ph (the panel's place) and x y (its middle);
#   type_line TEXT; holds FILE TEXT (the file holds exactly the text);
#   runs_below PID NAME (a process of that name runs below the process);
#   problem MESSAGE (said, and counted in $problems);
#   primary (PRIMARY's text), primary_is (it is $wanted) and set_primary
#   TEXT (another program, $primary_owner, owns PRIMARY with the text; the
#   check ends it);
#   bar (width, height and place of the magenta bar on screen) and
#   bar_shown [SMALLEST WIDTH] (such a bar is drawn).
terminal_check_environment() {
  command -v xclip >/dev/null || { echo "FAIL: xclip is missing (scripts/install-deps installs it)"; exit 1; }
  unset QT_QPA_PLATFORM TESSARON_LIBGHOSTTY_PATH TESSARON_GHOSTTY_ALLOW_SYSTEM_PATHS
  export QT_LOGGING_RULES="tessaron.shell.info=true;tessaron.terminal.info=true;tessaron.terminal.debug=true"
  if [[ $(id -u) -eq 0 ]]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
  primary_owner=
  trap terminal_check_cleanup EXIT
}
# Ends set_primary's owner, then the program.
terminal_check_cleanup() {
  [[ -n "$primary_owner" ]] && kill "$primary_owner" 2>/dev/null
  real_program_cleanup
}
problems=0
problem() { echo "FAIL: $*"; problems=$((problems + 1)); }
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
primary() { xclip -o -selection primary 2>/dev/null; }
primary_is() { [[ "$(primary)" == "$wanted" ]]; }
set_primary() { # text
  [[ -n "${primary_owner:-}" ]] && kill "$primary_owner" 2>/dev/null
  printf '%s' "$1" | xclip -selection primary -quiet >/dev/null 2>&1 &
  primary_owner=$!
  wanted=$1
  wait_for 50 primary_is || fail "the primary selection could not be set for the check"
}
bar() {
  import -window root "$root/shot.png" 2>/dev/null || return 1
  convert "$root/shot.png" -fuzz 35% -fill "rgb(1,2,3)" -opaque "rgb(255,0,255)" -fuzz 0 -fill black \
    +opaque "rgb(1,2,3)" -fill white -opaque "rgb(1,2,3)" -trim -format '%w %h %X %Y' info: 2>/dev/null | tr -d +
}
bar_shown() { # [smallest width, 40]
  local w h
  read -r w h _ < <(bar)
  [[ -n "$w" && "$w" -ge "${1:-40}" && "$w" -lt 400 && "$h" -ge 8 ]]
}
open_terminal_panel() {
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
}
