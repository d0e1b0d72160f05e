# shellcheck shell=bash
# Shared start of the checks that run the real program the way scripts/run
# starts it: on a virtual X display of its own (unless one is given) with a
# session bus, in a temporary folder that goes when the check ends. The
# display is 1600x1000 unless REAL_PROGRAM_SCREEN says otherwise (WxHxDEPTH).
#   source "$(dirname "$0")/../../support/real-program.sh"
#   real_program_begin <folder prefix> "$@"
# Gives: $root (the temporary folder), $pid (the program, killed at the end;
# empty while none runs), fail MESSAGE (prints the program's log from
# $root/log and ends the check), wait_for TENTHS COMMAND…, logged PATTERN,
# launch_in_home and start_with_window (the terminal checks' starts; they
# run $binary); for the checks that run tasks: at_least N COMMAND…,
# tasks_with_status DATABASE STATUS, agent_dispatches INVOCATIONS [SESSION],
# install_standin HOME STAND-IN.
real_program_begin() {
  local prefix=$1
  shift
  if [[ -z "${DISPLAY:-}" ]]; then
    exec xvfb-run -a -s "-screen 0 ${REAL_PROGRAM_SCREEN:-1600x1000x24}" "$0" "$@"
  fi
  if [[ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]] && command -v dbus-run-session >/dev/null; then
    exec dbus-run-session -- "$0" "$@"
  fi
  root=$(mktemp -d "${TMPDIR:-/tmp}/$prefix.XXXXXX")
  # No sound server unless the check starts one: the user's own (or one the
  # sound library would start) would give the program a microphone.
  export PULSE_SERVER="unix:$root/no-sound-server"
  pid=
  trap real_program_cleanup EXIT
}
real_program_cleanup() { [[ -n "$pid" ]] && kill "$pid" 2>/dev/null; rm -rf "$root"; }
fail() { echo "FAIL: $*"; echo "--- program log:"; cat "$root/log"; exit 1; }
wait_for() { # tenths of a second, command…
  local limit=$1
  shift
  for _ in $(seq "$limit"); do "$@" && return 0; sleep 0.1; done
  return 1
}
logged() { grep -q -- "$1" "$root/log"; }
# Starts $binary in a home of its own, $root/HOME (XDG folders, an empty
# .zshrc, zsh as its shell), with its log in $root/log; sets $pid.
launch_in_home() { # home folder name
  mkdir -p "$root/$1/config" "$root/$1/data" "$root/$1/cache"
  : >"$root/$1/.zshrc"
  HOME=$root/$1 XDG_CONFIG_HOME=$root/$1/config XDG_DATA_HOME=$root/$1/data XDG_CACHE_HOME=$root/$1/cache \
    SHELL=/bin/zsh "$binary" >"$root/log" 2>&1 &
  pid=$!
}
# launch_in_home, then waits for the window and the end of the start-up and
# gives the window the focus; sets $wid.
start_with_window() { # home folder name
  launch_in_home "$1"
  wid=$(xdotool search --sync --onlyvisible --pid "$pid" 2>/dev/null | head -1)
  [[ -n "$wid" ]] || fail "no window appeared"
  wait_for 300 logged "start-up finished" || fail "start-up did not finish"
  xdotool mousemove 800 500
  xdotool windowfocus --sync "$wid" 2>/dev/null || true
}
# The command prints a number that reaches `wanted` (for wait_for).
at_least() { # wanted, command…
  local wanted=$1
  shift
  [[ $("$@") -ge $wanted ]]
}
# How many tasks the task database stores with that status (0 while it
# cannot be read).
tasks_with_status() { # database, status
  python3 -c 'import sqlite3,sys
con = sqlite3.connect("file:" + sys.argv[1] + "?mode=ro", uri=True, timeout=5)
print(con.execute("SELECT count(*) FROM tasks WHERE status = ?", (sys.argv[2],)).fetchone()[0])' \
    "$1" "$2" 2>/dev/null || echo 0
}
# The agent dispatches the agent tool's stand-in recorded, all or those of
# one session.
agent_dispatches() { # invocations file, [session]
  python3 -c 'import json,sys
n = 0
for l in open(sys.argv[1]):
    e = json.loads(l)
    argv = e.get("argv", [])
    if e.get("event") == "invocation" and "agent" in argv and (len(sys.argv) < 3 or sys.argv[2] in argv):
        n += 1
print(n)' "$@" 2>/dev/null || echo 0
}
# Installs the agent tool's stand-in in a home: its program under
# ~/.brimlock/bin, an empty .zshrc, and an agent workspace that names the
# agent, so tasks are dispatched at once.
install_standin() { # home folder, stand-in program
  mkdir -p "$1/.brimlock/bin" "$1/.brimlock/workspace"
  cp "$2" "$1/.brimlock/bin/brimlock"
  chmod 755 "$1/.brimlock/bin/brimlock"
  : >"$1/.zshrc"
  printf '# Soul\n' >"$1/.brimlock/workspace/SOUL.md"
}
