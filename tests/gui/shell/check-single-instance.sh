#!/usr/bin/env bash
# Runs the real program as scripts/run starts it, several times over one
# home: two starts at once leave one running (the other says so and ends),
# and eight queued tasks are each handed to an agent once; a start while it
# runs brings its window to the front and ends; a start after a kill -9
# (its lock and socket files left behind) runs; a second home runs beside
# the first. After a start the data folder and the task database are the
# user's alone.
#   check-single-instance.sh <tessaron binary> <brimlock stand-in>
set -u
binary=$1
standin=$2
# shellcheck source=../../support/real-program.sh
source "$(dirname "$0")/../../support/real-program.sh"
real_program_begin tessaron-single-instance "$@"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null && wait "$p" 2>/dev/null; done
  pid=
  real_program_cleanup
}
trap cleanup EXIT

make_home() { # name
  local home=$root/$1
  mkdir -p "$home/.brimlock/bin" "$home/.brimlock/workspace" "$home/config" "$home/data" "$home/cache" "$home/standin"
  install_standin "$home" "$standin"
  echo '{"agent": {"*": {"sleep": 1, "text": "Task completed successfully."}}}' >"$home/standin/scenario.json"
}
started=
start_in() { # home name, log name; sets $started
  local home=$root/$1
  HOME=$home XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache SHELL=/bin/zsh \
    BRIMLOCK_STANDIN_DIR=$home/standin "$binary" >"$root/$2" 2>&1 &
  started=$!
  pids+=("$started")
}
export QT_LOGGING_RULES="tessaron.shell.info=true;tessaron.storage.info=true"
unset QT_QPA_PLATFORM
if [[ $(id -u) -eq 0 ]]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
in_log() { grep -q -- "$2" "$root/$1"; }
ended() { ! kill -0 "$1" 2>/dev/null; }
either_ended() { ended "$1" || ended "$2"; }
data=$root/a/data/com.tessaron.app
dispatches() { agent_dispatches "$root/a/standin/invocations.jsonl" "$@"; } # in home a
completed() { tasks_with_status "$data/tessaron.sqlite" completed; }
mode_of() { stat -c %a "$1"; }

make_home a
make_home b

# Two starts at once, as two clicks on the launcher.
start_in a first.log
first=$started
start_in a second.log
second=$started
wait_for 300 either_ended "$first" "$second" || fail "both starts on one home kept running"
if ended "$first"; then
  running=$second quitter=$first runlog=second.log quitlog=first.log
else
  running=$first quitter=$second runlog=first.log quitlog=second.log
fi
wait "$quitter"
status=$?
[[ $status == 0 ]] || fail "the start that gave way ended with status $status"
in_log "$quitlog" "already running" || fail "the start that gave way did not say why: $(cat "$root/$quitlog")"
cp "$root/$runlog" "$root/log"
wait_for 300 in_log "$runlog" "start-up finished" || { cp "$root/$runlog" "$root/log"; fail "the running start did not finish"; }
kill -0 "$running" 2>/dev/null || fail "the running start ended"
echo "ok: of two starts at once one runs and the other says that Tessaron is already running"

# After a start the data folder and the task database are the user's alone.
[[ $(mode_of "$data") == 700 ]] || fail "the data folder is $(mode_of "$data")"
for f in "$data/tessaron.sqlite" "$data/tessaron.sqlite-wal" "$data/tessaron.sqlite-shm"; do
  [[ ! -e "$f" || $(mode_of "$f") == 600 ]] || fail "$f is $(mode_of "$f")"
done
[[ -e "$data/tessaron.sqlite" ]] || fail "no task database"
echo "ok: the data folder is 0700 and the task database 0600"

tasks=$data/workspaces/playground/.brimlock/tasks
wait_for 300 test -d "$tasks" || fail "no first workspace at $tasks"
ids=()
for n in $(seq 8); do
  id=$(cat /proc/sys/kernel/random/uuid)
  ids+=("$id")
  cat >"$tasks/.$id.tmp" <<JSON
{"id": "$id", "status": "queued", "input_data": {"title": "Task $n"}, "created_at": 1700000000, "updated_at": 1700000100}
JSON
  mv "$tasks/.$id.tmp" "$tasks/$id.json"
done
cp "$root/$runlog" "$root/log"
wait_for 600 at_least 8 completed || { cp "$root/$runlog" "$root/log"; fail "only $(completed) of 8 tasks completed"; }
for id in "${ids[@]}"; do
  [[ $(dispatches "$id") == 1 ]] || fail "task $id was dispatched $(dispatches "$id") times"
done
echo "ok: 8 queued tasks were each dispatched once"

# A later start, as a second click a few seconds on: it brings the running
# window to the front and ends.
start_in a third.log
third=$started
wait_for 300 ended "$third" || fail "a start while Tessaron runs kept running"
wait "$third"
status=$?
[[ $status == 0 ]] || fail "the later start ended with status $status"
in_log third.log "brought to the front" || fail "the later start did not reach the running one: $(cat "$root/third.log")"
in_log "$runlog" "a second start asked for the window" || { cp "$root/$runlog" "$root/log"; fail "the running window was not asked to come to the front"; }
echo "ok: a later start brings the running window to the front and ends"

# A second home runs beside the first.
start_in b other.log
other=$started
wait_for 300 in_log other.log "start-up finished" || { cp "$root/other.log" "$root/log"; fail "a start on another home did not run"; }
kill -0 "$running" 2>/dev/null && kill -0 "$other" 2>/dev/null || fail "the two homes do not run side by side"
echo "ok: two homes run side by side"

# A run killed outright leaves its lock and socket behind: the next start runs.
kill -KILL "$running"
wait "$running" 2>/dev/null
start_in a again.log
again=$started
wait_for 300 in_log again.log "start-up finished" || { cp "$root/again.log" "$root/log"; fail "the start after a kill -9 did not run"; }
kill -0 "$again" 2>/dev/null || fail "the start after a kill -9 ended"
for id in "${ids[@]}"; do
  [[ $(dispatches "$id") == 1 ]] || fail "task $id was dispatched again after the restart"
done
echo "ok: a start after kill -9 runs"
