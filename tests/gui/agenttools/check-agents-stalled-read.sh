#!/usr/bin/env bash
# Runs the real program as scripts/run starts it, on a virtual X display, with
# a named pipe among an agent workspace's memory notes, and edits the files
# the way a user does with the mouse: a tap on the pipe's row, then on
# SOUL.md, some typing and Save. The pipe is refused at once with a clear
# message, SOUL.md keeps its own text (with what was typed) and never gets
# another file's, and the program ends promptly afterwards: no read is left
# waiting for a writer that never comes.
#   check-agents-stalled-read.sh <tessaron binary>
set -u
binary=$1
# shellcheck source=../../support/real-program.sh
source "$(dirname "$0")/../../support/real-program.sh"
real_program_begin tessaron-agents-pipe "$@"

home=$root/home
workspace=$home/.brimlock/workspace
mkdir -p "$workspace/memory" "$root/config" "$root/data" "$root/cache"
printf '# Soul\n' >"$workspace/SOUL.md"
printf '# Memory notes\n' >"$workspace/MEMORY.md"
mkfifo "$workspace/memory/pipe.md"
: >"$home/.zshrc"
unset QT_QPA_PLATFORM TESSARON_LIBGHOSTTY_PATH
if [[ $(id -u) -eq 0 ]]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
export QT_LOGGING_RULES="tessaron.shell.info=true;tessaron.agenttools.debug=true"
HOME=$home XDG_CONFIG_HOME=$root/config XDG_DATA_HOME=$root/data XDG_CACHE_HOME=$root/cache SHELL=/bin/zsh \
  "$binary" >"$root/log" 2>&1 &
pid=$!
others() { xdotool search --onlyvisible --pid "$pid" 2>/dev/null | grep -v "^$wid$"; }

wid=$(xdotool search --sync --onlyvisible --pid "$pid" 2>/dev/null | head -1)
[[ -n "$wid" ]] || fail "no window appeared"
wait_for 300 logged "start-up finished" || fail "start-up did not finish"
xdotool mousemove 800 500
xdotool windowfocus --sync "$wid" 2>/dev/null || true
sleep 0.5

# The sidebar's Agents row (the window is 1440x900 at 80,50).
for y in $(seq 100 14 820) $(seq 100 14 820); do
  logged "agents page lists" && break
  xdotool mousemove 200 "$y" click 1
  sleep 0.4
  if [[ -n "$(others)" ]]; then
    xdotool key Escape
    wait_for 30 test -z "$(others)"
  fi
done
wait_for 100 logged "agents page editor says: Loaded MEMORY.md." || fail "the agents page did not open"
echo "ok: the agents page is open"

# The file rows, top to bottom down the list; the last one is the pipe.
declare -A rowAt
for y in $(seq 250 10 760); do
  before=$(grep -c "agents page opens" "$root/log")
  xdotool mousemove 553 "$y" click 1
  sleep 0.3
  if [[ $(grep -c "agents page opens" "$root/log") -gt $before ]]; then
    path=$(grep "agents page opens" "$root/log" | tail -1 | sed 's/.*agents page opens //')
    [[ -z "${rowAt[$path]:-}" ]] && rowAt[$path]=$y
  fi
  [[ -n "${rowAt[memory/pipe.md]:-}" ]] && break
done
[[ -n "${rowAt[SOUL.md]:-}" && -n "${rowAt[memory/pipe.md]:-}" ]] || fail "the rows of SOUL.md and the pipe were not found"
echo "ok: tapped down the list to the pipe's row"

# Then SOUL.md, some typing in the editor and Save.
xdotool mousemove 553 "${rowAt[SOUL.md]}" click 1
wait_for 50 logged "agents page editor says: Loaded SOUL.md." || true
xdotool mousemove 1094 700 click 1
sleep 0.3
xdotool type --delay 20 "typed by the check"
sleep 0.3
for y in $(seq 224 4 260); do
  logged "agents page saves" && break
  xdotool mousemove 1454 "$y" click 1
  sleep 0.3
done
logged "agents page saves SOUL.md" || fail "Save was not pressed on SOUL.md"
if ! wait_for 50 logged "agents page editor says: Saved SOUL.md."; then
  # A read still waiting on the pipe holds everything behind it: a writer
  # comes along, and whatever the save then writes is looked at below.
  timeout 5 sh -c "printf 'pipe\n' >'$workspace/memory/pipe.md'"
  wait_for 100 logged "agents page editor says: Saved SOUL.md."
fi
soul=$(cat "$workspace/SOUL.md")
[[ "$soul" == "# Soul"* && "$soul" == *"typed by the check"* ]] \
  || fail "SOUL.md holds text that is not its own: $(printf '%q' "$soul")"
[[ "$soul" != *"Memory notes"* && "$soul" != *pipe* ]] || fail "SOUL.md got another file's text"
logged "agents page editor says: Could not read file: It is a named pipe, not a regular file." \
  || fail "the pipe was not refused with a clear message"
echo "ok: the pipe was refused, and SOUL.md was saved with its own text"

kill "$pid"
wait_for 100 sh -c "! kill -0 $pid 2>/dev/null" || fail "the program did not end on SIGTERM (a read still waits)"
pid=
echo "ok: the program ended promptly"
