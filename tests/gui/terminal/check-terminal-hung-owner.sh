#!/usr/bin/env bash
# Runs the real program as scripts/run starts it on a virtual X display and
# pastes into the workspace's terminal while the program that owns the text
# hangs (an xclip stopped with SIGSTOP). The window goes on: a command typed
# right after the paste runs within 2 s of it, nothing is pasted, and the
# owner's answer when it goes on again pastes nothing either. Each row is
# tried and reported on its own:
#   - a middle click with PRIMARY's owner stopped;
#   - Shift+Insert with PRIMARY's owner stopped;
#   - Ctrl+Shift+V with CLIPBOARD's owner stopped;
#   - then a middle click with an owner that answers pastes its text.
#   check-terminal-hung-owner.sh <tessaron binary>
set -u
binary=$1
# shellcheck source=../../support/real-program.sh
source "$(dirname "$0")/../../support/real-program.sh"
real_program_begin tessaron-terminal-hung-owner "$@"
# shellcheck source=../../support/terminal-window.sh
source "$(dirname "$0")/../../support/terminal-window.sh"
terminal_check_environment
owners=()
cleanup() {
  for owner in "${owners[@]}"; do
    kill -CONT "$owner" 2>/dev/null
    kill "$owner" 2>/dev/null
  done
  real_program_cleanup
}
trap cleanup EXIT

owned_text() { xclip -o -selection "$selection" 2>/dev/null; }
owned() { [[ "$(owned_text)" == "$wanted" ]]; }
# Another program owns the selection (primary or clipboard) with the text.
own() { # selection, text
  selection=$1 wanted=$2
  printf '%s' "$2" | xclip -selection "$1" -quiet >/dev/null 2>&1 &
  owner=$!
  owners+=("$owner")
  wait_for 50 owned || fail "the $1 selection could not be set for the check"
}
now_ms() { echo $(($(date +%s%N) / 1000000)); }
gave_up() { [[ $(grep -c "did not give its text within" "$root/log") -ge $1 ]]; }

# The paste, then at once a short command: it must run within 2 s of the
# paste with nothing pasted into it, and so must one typed after the owner
# went on again.
hung_row() { # what, selection, marker name, paste command…
  local what=$1 name=$3 start ran given_up
  given_up=$(grep -c "did not give its text within" "$root/log")
  own "$2" "held by a stopped owner"
  kill -STOP "$owner"
  shift 3
  start=$(now_ms)
  "$@"
  type_line "echo ok>~/$name"
  if ! wait_for 150 test -e "$root/home/$name"; then
    problem "$what: the command typed after the paste did not run"
    return
  fi
  ran=$(($(now_ms) - start))
  if ((ran > 2000)); then
    problem "$what: the command typed after the paste ran $ran ms after it, not within 2 s"
  elif ! holds "$root/home/$name" ok; then
    problem "$what: the command typed after the paste did not run as typed: '$(cat "$root/home/$name")'"
  else
    echo "ok: $what: the command typed after the paste ran $ran ms after it"
  fi
  wait_for 300 gave_up $((given_up + 1)) || problem "$what: the paste did not give up on the stopped owner"
  kill -CONT "$owner"
  # Its answer to the paste's question goes out before the answer to this one.
  wait_for 50 owned || problem "$what: the owner did not answer once it went on"
  type_line "echo ok>~/$name-after"
  if ! wait_for 150 test -e "$root/home/$name-after" || ! holds "$root/home/$name-after" ok; then
    problem "$what: the owner's late answer was pasted: '$(cat "$root/home/$name-after" 2>&1)'"
  else
    echo "ok: $what: the owner's late answer pasted nothing"
  fi
  kill "$owner" 2>/dev/null
}

open_terminal_panel

hung_row "a middle click" primary h1 xdotool mousemove "$x" "$y" click 2
hung_row "Shift+Insert" primary h2 xdotool key shift+Insert
hung_row "Ctrl+Shift+V" clipboard h3 xdotool key ctrl+shift+v

# An owner that answers: its text is pasted (a whole command), then run.
own primary "echo pasted>~/h4"
xdotool mousemove "$x" "$y" click 2
# The owner has answered the click's question: its text comes before Return.
wait_for 50 owned || fail "the answering owner did not answer"
xdotool key Return
if wait_for 150 test -e "$root/home/h4" && holds "$root/home/h4" pasted; then
  echo "ok: after them a middle click pasted an answering owner's text"
else
  problem "after them a middle click did not paste an answering owner's text: '$(cat "$root/home/h4" 2>&1)'"
fi

[[ $problems -eq 0 ]] || fail "$problems problems in the 4 rows"
