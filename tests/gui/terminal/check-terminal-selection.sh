#!/usr/bin/env bash
# Runs the real program as scripts/run starts it on a virtual X display and
# uses the X11 PRIMARY selection in the workspace's terminal as in any X11
# terminal. Each row is tried and reported on its own:
#   - PRIMARY set by another program, `echo `, a middle click, ` > ~/f1`,
#     Return: ~/f1 holds PRIMARY's text;
#   - the same with Shift+Insert;
#   - a double click on a printed path makes PRIMARY that path;
#   - a triple click on a printed line that wrapped makes PRIMARY the whole line.
#   check-terminal-selection.sh <tessaron binary>
set -u
binary=$1
# shellcheck source=../../support/real-program.sh
source "$(dirname "$0")/../../support/real-program.sh"
real_program_begin tessaron-terminal-selection "$@"
# shellcheck source=../../support/terminal-window.sh
source "$(dirname "$0")/../../support/terminal-window.sh"
terminal_check_environment
# `echo `, the paste, ` > ~/name`, Return: the file must hold PRIMARY's text.
paste_row() { # gesture, file name, paste command…
  local gesture=$1 name=$2
  shift 2
  set_primary "pasted by $gesture"
  xdotool type --delay 20 -- "echo "
  "$@"
  xdotool type --delay 20 -- " > ~/$name"
  xdotool key Return
  if ! wait_for 150 test -e "$root/home/$name"; then
    problem "$gesture: the command with the paste did not run"
  elif [[ "$(cat "$root/home/$name")" != "pasted by $gesture" ]]; then
    problem "$gesture: ~/$name holds '$(cat "$root/home/$name")', not PRIMARY's text"
  else
    echo "ok: $gesture pasted PRIMARY at the cursor"
  fi
}
# Clicks the magenta bar's middle `count` times and waits for PRIMARY to be `wanted`.
clicks_row() { # what, count, wanted
  local what=$1 count=$2 w h bx by
  set_primary "primary-before"
  if ! wait_for 100 bar_shown; then
    problem "$what: the text to click was not drawn ($(bar))"
    return
  fi
  read -r w h bx by < <(bar)
  xdotool mousemove "$((bx + w / 2))" "$((by + h / 2))" click --repeat "$count" --delay 80 1
  wanted=$3
  if wait_for 50 primary_is; then
    echo "ok: $what made PRIMARY '$3'"
  else
    problem "$what: PRIMARY is '$(primary)', not '$3'"
  fi
}

open_terminal_panel

paste_row "a middle click" f1 xdotool mousemove "$((px + pw / 2))" "$((py + ph / 2))" click 2
paste_row "Shift+Insert" f2 xdotool key shift+Insert

type_line "clear; printf 'alpha \\e[45m%s\\e[0m omega\\n' /tmp/x.y-z_w/file.txt"
clicks_row "a double click on a path" 2 /tmp/x.y-z_w/file.txt

# Longer than a row: it wraps twice or more.
type_line "clear; printf '\\e[45mstart\\e[0m %s end\\n' \"\$(seq -s ' ' 1 120)\""
clicks_row "a triple click on a line that wrapped" 3 "start $(seq -s ' ' 1 120) end"

[[ $problems -eq 0 ]] || fail "$problems of 4 rows failed"
