#!/usr/bin/env bash
# Runs the real program as scripts/run starts it on a virtual X display and
# uses the workspace's terminal as a user does every day, with keys, the
# wheel and a drag:
#   - `exit`, then Return: a new shell in the workspace's folder, with the
#     program's environment, runs the next typed command;
#   - `sleep 60 & exit`: the end shows within 5 s though the job still
#     holds the terminal, and Return starts a shell that runs typed commands;
#   - a wheel turn over `cat -v` in mouse mode prints the wheel's reports, at
#     the cells under the pointer;
#   - Shift+PageUp after long output types nothing into the next command;
#   - a click whose pointer moves a pixel leaves PRIMARY as another program
#     set it; a drag over a word makes it the X11 PRIMARY selection and
#     leaves CLIPBOARD as it was;
#   - an over-long device attributes query types no answer into the next
#     command.
#   check-terminal-daily-use.sh <tessaron binary>
set -u
binary=$1
# shellcheck source=../../support/real-program.sh
source "$(dirname "$0")/../../support/real-program.sh"
real_program_begin tessaron-terminal-daily-use "$@"
# shellcheck source=../../support/terminal-window.sh
source "$(dirname "$0")/../../support/terminal-window.sh"
terminal_check_environment
clipboard_owner= primary_owner= job=
cleanup() {
  for owner in "$clipboard_owner" "$primary_owner" "$job"; do [[ -n "$owner" ]] && kill "$owner" 2>/dev/null; done
  real_program_cleanup
}
trap cleanup EXIT

# A command typed after a step: its marker file must hold exactly "ok".
typed_command_runs_as_typed() { # marker name, step
  type_line "echo ok > $root/$1"
  wait_for 150 test -e "$root/$1" || fail "$2: the command typed next did not run"
  holds "$root/$1" ok || fail "$2: the command typed next did not run as typed ($(cat "$root/$1"))"
}

open_terminal_panel
folder=$(grep -m1 "terminal session .* started in " "$root/log" | sed 's/.* started in //')

# ---- a shell that ended: Return starts a new one ----
type_line "exit 4"
wait_for 100 logged "terminal session .* ended with exit status 4" || fail "the end of the shell was not logged"
sleep 0.5
xdotool key Return
wait_for 100 logged "Return started it again in" || fail "Return after the shell ended started no new shell"
sleep 1.5 # the new shell's first prompt
type_line "print -r -- \"\$PWD|\$HOME\" > $root/m1"
wait_for 150 test -s "$root/m1" || fail "the new shell did not run a typed command"
holds "$root/m1" "$folder|$root/home" || fail "the new shell is not in $folder with HOME $root/home: $(cat "$root/m1")"
echo "ok: after exit, Return started a new shell in the workspace's folder that runs typed commands"

# ---- a shell that ended with a job still on the terminal ----
# zsh asks before it leaves running jobs and hangs them up when it goes;
# told not to, it leaves them running on the terminal as bash does.
type_line "setopt no_check_jobs no_check_running_jobs no_hup"
type_line "sleep 60 & echo \$! > $root/job; exit"
wait_for 50 logged "terminal session .* ended with exit status 0" \
  || fail "the end of the shell was not shown within 5 s while its job held the terminal"
job=$(cat "$root/job")
sleep 0.5
xdotool key Return
wait_for 100 eval '[[ $(grep -c "Return started it again in" "$root/log") -ge 2 ]]' \
  || fail "Return after the shell with a job ended started no new shell"
sleep 1.5 # the new shell's first prompt
typed_command_runs_as_typed m2 "the shell that ended with a job"
echo "ok: the shell's end showed while its job held the terminal, and Return started a new shell"

# ---- Shift+PageUp after long output ----
type_line "seq 1 500"
sleep 1
xdotool key shift+Prior
sleep 0.5
typed_command_runs_as_typed m3 "Shift+PageUp"
echo "ok: Shift+PageUp typed nothing into the next command"

# ---- the wheel in mouse mode ----
read -r px py pw ph < <(grep "terminal panel embeddedTerminalPanel at" "$root/log" | tail -1 \
  | sed 's/.* at \([0-9-]*\),\([0-9-]*\) \([0-9]*\)x\([0-9]*\).*/\1 \2 \3 \4/')
[[ -n "$ph" ]] || fail "the panel's place was not logged"
x=$((px + pw / 2)) y=$((py + ph / 2))
type_line "clear; printf '\\e[?1000h\\e[?1006h'; cat -v > $root/wheel"
wait_for 100 runs_below "$pid" cat || fail "the typed cat did not start"
sleep 0.5
xdotool mousemove "$x" "$y" click 4
xdotool mousemove "$((x + 200))" "$y" click 5
sleep 0.5
xdotool key Return
sleep 0.3
xdotool key ctrl+d
wait_for 100 eval '! runs_below "$pid" cat' || fail "cat did not end"
type_line "printf '\\e[?1000l\\e[?1006l'"
reports=$(cat "$root/wheel")
[[ $reports =~ ^\^\[\[\<64\;([0-9]+)\;([0-9]+)M\^\[\[\<65\;([0-9]+)\;([0-9]+)M$ ]] \
  || fail "cat -v did not get the wheel's reports up and down: '$reports'"
[[ ${BASH_REMATCH[3]} -gt ${BASH_REMATCH[1]} && ${BASH_REMATCH[4]} -eq ${BASH_REMATCH[2]} ]] \
  || fail "the reports do not follow the pointer 200 pixels to the right: '$reports'"
echo "ok: the wheel reached cat -v as reports at the pointer's cells: $reports"

# ---- a click that jiggles leaves PRIMARY; a drag sets it, not CLIPBOARD ----
printf 'clipboard-before' | xclip -selection clipboard -quiet >/dev/null 2>&1 &
clipboard_owner=$!
printf 'primary-before' | xclip -selection primary -quiet >/dev/null 2>&1 &
primary_owner=$!
wait_for 50 eval '[[ $(xclip -o -selection clipboard 2>/dev/null) == clipboard-before ]]' \
  || fail "the clipboard could not be set for the check"
wait_for 50 eval '[[ $(xclip -o -selection primary 2>/dev/null) == primary-before ]]' \
  || fail "the primary selection could not be set for the check"
type_line "clear; printf '\\e[45mselectme\\e[0m\\n'"
wait_for 100 bar_shown || fail "the word to select was not drawn ($(bar))"
read -r w h bx by < <(bar)
xdotool mousemove "$((bx + 2))" "$((by + h / 2))" mousedown 1
xdotool mousemove "$((bx + 3))" "$((by + h / 2))" mouseup 1
# The program takes the command after the click: the click was handled.
typed_command_runs_as_typed m4 "a click that jiggles"
[[ $(xclip -o -selection primary 2>/dev/null) == primary-before ]] \
  || fail "a click that moved a pixel changed the primary selection: '$(xclip -o -selection primary 2>&1)'"
echo "ok: a click that moved a pixel left the primary selection as another program set it"
xdotool mousemove "$((bx + 2))" "$((by + h / 2))" mousedown 1
xdotool mousemove "$((bx + w / 2))" "$((by + h / 2))"
xdotool mousemove "$((bx + w - 3))" "$((by + h / 2))" mouseup 1
wait_for 50 eval '[[ $(xclip -o -selection primary 2>/dev/null) == selectme ]]' \
  || fail "the drag did not make the word the primary selection: '$(xclip -o -selection primary 2>&1)'"
[[ $(xclip -o -selection clipboard 2>/dev/null) == clipboard-before ]] \
  || fail "the drag changed the clipboard: '$(xclip -o -selection clipboard 2>&1)'"
echo "ok: a drag made the word the primary selection and left the clipboard alone"

# ---- an over-long query is not answered ----
type_line "printf '\\e[>'; yes '1;' | head -c 300000 | tr -d '\\n'; printf 'c\\n'; echo done > $root/m5a"
wait_for 300 test -s "$root/m5a" || fail "the over-long query was not printed"
sleep 1
typed_command_runs_as_typed m5 "an over-long query"
echo "ok: an over-long query typed no answer into the next command"
