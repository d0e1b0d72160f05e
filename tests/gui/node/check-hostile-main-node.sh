#!/usr/bin/env bash
# Runs the real program as scripts/run starts it, as a client node of a
# scripted main node on a real socket, and lets that main node answer with
# what no real one sends: 100,000 workspaces, 385,000 tasks whose ids collide
# in Qt's own UUID hash, 20,000 such tasks on every sync, a valid answer of
# about 50 MB, then an ordinary answer again. Throughout, the window answers
# a window manager's pings (they wait for the main thread) within a second;
# the syncs go on every two seconds, the node's log says where an answer was
# cut, and the memory stays modest and goes back once the main node answers
# as usual. The settings file that holds the main node's token, found
# readable by everyone, is readable by its owner only once the program has
# started. A second is what tells a window that answers from one that froze
# (as it did for seconds to minutes on these answers) however busy the
# machine; how far below it each answer keeps the window is a figure of
# bench/bench_clientnode, beside a bare window on the same machine.
#   check-hostile-main-node.sh <tessaron binary> <ping-window binary> <scripted main node>
set -u
binary=$1
pinger=$2
standin=$3
# shellcheck source=../../support/real-program.sh
source "$(dirname "$0")/../../support/real-program.sh"
real_program_begin tessaron-hostile "$@"
standin_pid=
cleanup() {
  [[ -n "$standin_pid" ]] && kill "$standin_pid" 2>/dev/null
  real_program_cleanup
}
trap cleanup EXIT

mkdir -p "$root/home" "$root/config/com.tessaron.app" "$root/data" "$root/cache" "$root/main"
: >"$root/home/.zshrc"
export HOME=$root/home XDG_CONFIG_HOME=$root/config XDG_DATA_HOME=$root/data XDG_CACHE_HOME=$root/cache
unset QT_QPA_PLATFORM
if [[ $(id -u) -eq 0 ]]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi

python3 "$standin" "$root/main" >"$root/main.log" 2>&1 &
standin_pid=$!
wait_for 100 test -s "$root/main/port" || fail "the scripted main node did not start: $(cat "$root/main.log")"
port=$(cat "$root/main/port")

# A client node set up by an earlier version: its settings file, token and
# all, readable by every user.
settings=$XDG_CONFIG_HOME/com.tessaron.app/settings.json
cat >"$settings" <<JSON
{"tessaron.nodeType.v1": "clientNode", "tessaron.clientNode.host.v1": "127.0.0.1",
 "tessaron.clientNode.port.v1": $port, "tessaron.clientNode.token.v1": "s3cret-token"}
JSON
chmod 0644 "$settings"

"$binary" >>"$root/log" 2>&1 &
pid=$!
mode() { stat -c %a "$settings"; }
owner_only() { [[ $(mode) == 600 ]]; }
wait_for 300 owner_only || fail "the settings file holding the token is mode $(mode), not 600"
grep -q 's3cret-token' "$settings" || fail "the token is no longer in the settings file"
echo "ok: the settings file with the main node's token is readable by its owner only (600)"

wid=$(xdotool search --sync --onlyvisible --pid "$pid" 2>/dev/null | head -1)
[[ -n "$wid" ]] || fail "no window appeared"
served() { awk -v name="$1" '$0 == name {n++} END {print n + 0}' "$root/main/served" 2>/dev/null || echo 0; }
at_least() { [[ $(served "$1") -ge $2 ]]; }
wait_for 600 at_least normal 1 || fail "the client node never asked its main node for the bootstrap answer"
# The first ping may wait for the window's first frames.
"$pinger" "$wid" 2 >/dev/null

resident_mb() { awk '/VmRSS/{print int($2 / 1024)}' "/proc/$pid/status"; }
# One answer after another: while the main node sends it (the stand-in
# makes the big ones once, which may take a while), the program reads it and
# the next two syncs follow, the window answers every ping in time.
phase() { # answer name, syncs that must follow
  local name=$1 syncs=$2 limit=1000
  local before
  before=$(served "$name")
  echo "$name" >"$root/main/scenario"
  wait_for 1200 at_least "$name" $((before + 1)) || fail "the main node did not send the '$name' answer"
  "$pinger" "$wid" 12 >"$root/ping-$name" &
  local ping_pid=$!
  wait_for 600 at_least "$name" $((before + syncs)) \
    || fail "after the '$name' answer the client node did not sync again ($(served "$name") of $((before + syncs)))"
  wait "$ping_pid"
  local worst
  worst=$(awk '{print $4}' "$root/ping-$name")
  [[ -n "$worst" ]] || fail "no pings during the '$name' answers"
  awk -v w="$worst" -v limit="$limit" 'BEGIN{exit !(w < limit)}' \
    || fail "the window did not answer for $worst ms during the '$name' answers ($(cat "$root/ping-$name"))"
  echo "ok: '$name': $((syncs)) syncs, window answered every ping ($(cat "$root/ping-$name")), resident $(resident_mb) MB"
}
phase workspaces 3
logged "The main node's answer lists 100000 workspaces; only the first 200 are taken." \
  || fail "the log does not say that the workspaces were cut"
[[ $(resident_mb) -lt 1500 ]] || fail "resident memory $(resident_mb) MB after 100,000 workspaces"
phase colliding 2
logged "The main node's answer lists 385000 tasks; only the first 10000 are taken." \
  || fail "the log does not say that the tasks were cut"
phase colliding-20k 3
# A board of 10,000 tasks replaced by another, then synced again.
phase big 2
phase normal 3
echo "ok: the node's log says why each answer was cut"
# What reading the huge answers took is back with the system, not kept by
# the allocator while the main node behaves again (it was 1.4-1.8 GB).
[[ $(resident_mb) -lt 600 ]] || fail "resident memory $(resident_mb) MB once the main node answers as usual again"
echo "ok: the memory the huge answers took went back ($(resident_mb) MB resident)"

kill -TERM "$pid"
wait_for 150 sh -c "! kill -0 $pid 2>/dev/null" || fail "the program still runs 15 s after SIGTERM"
wait "$pid" 2>/dev/null
pid=
echo "ok: SIGTERM ended the program"
