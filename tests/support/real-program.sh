# shellcheck shell=bash
# Shared start of the checks that run the real program the way scripts/run
# starts it: on a virtual X display of its own (unless one is given) with a
# session bus, in a temporary folder that goes when the check ends.
#   source "$(dirname "$0")/../../support/real-program.sh"
#   real_program_begin <folder prefix> "$@"
# Gives: $root (the temporary folder), $pid (the program, killed at the end;
# empty while none runs), fail MESSAGE (prints the program's log from
# $root/log and ends the check), wait_for TENTHS COMMAND…, logged PATTERN.
real_program_begin() {
  local prefix=$1
  shift
  if [[ -z "${DISPLAY:-}" ]]; then
    exec xvfb-run -a -s '-screen 0 1600x1000x24' "$0" "$@"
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
