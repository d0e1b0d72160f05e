#!/usr/bin/env bash
# Runs the real program as scripts/run starts it, ends it while finished work
# is not (or no longer) in its task database, and starts it again: the tasks
# it had handed out take their outcome from the agent tool's record of their
# sessions, none is dispatched a second time, and finished work comes back
# completed.
#   check-restart-outcomes.sh <tessaron binary> <brimlock stand-in> <case>
# Cases:
#   full-disk-KILL, full-disk-TERM: the data folder on a small tmpfs that
#     fills while four of eight queued tasks run; their completions cannot be
#     stored; the program is killed (or ended by SIGTERM, which names the
#     writes it could not store), space is freed, and it starts again.
#     Skips (77) where no tmpfs can be mounted.
#   refused-handout: five queued tasks, four run; the database then refuses
#     every write of the fifth (as a disk that fills just as it is handed out
#     would), the four end and the fifth is handed out before any write has
#     failed. Its agent is not started while its hand-out cannot be stored;
#     kill -9, the refusal taken back, a start: every task completes, each
#     dispatched once.
#   deleted-database: two tasks completed, the task database deleted, two
#     more completed, SIGTERM, and a start with a new database.
set -u
binary=$1
standin=$2
case=$3
# shellcheck source=../../support/real-program.sh
source "$(dirname "$0")/../../support/real-program.sh"
real_program_begin tessaron-restart-outcomes "$@"
disk=$root/data
mkdir -p "$disk"
mounted=
if [[ $case == full-disk-* ]]; then
  if ! mount -t tmpfs -o size=8m tmpfs "$disk" 2>/dev/null; then
    echo "SKIP: no tmpfs can be mounted here"
    exit 77
  fi
  mounted=1
fi
cleanup() {
  [[ -n "$pid" ]] && kill -KILL "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  pid=
  # The stand-in's processes outlive a killed program; they go with the check.
  if [[ -f "$root/standin/invocations.jsonl" ]]; then
    for p in $(python3 -c 'import json,sys
for l in open(sys.argv[1]):
    print(json.loads(l).get("pid", ""))' "$root/standin/invocations.jsonl" 2>/dev/null); do
      kill -KILL "$p" 2>/dev/null
    done
  fi
  [[ -n "$mounted" ]] && { umount "$disk" 2>/dev/null || umount -l "$disk"; }
  real_program_cleanup
}
trap cleanup EXIT

mkdir -p "$root/home/.brimlock/bin" "$root/home/.brimlock/workspace" "$root/config" "$root/cache" "$root/standin"
install_standin "$root/home" "$standin"
# Each task finishes with its dispatch; on the full disk, once the check
# lets the agents go on, and a few seconds after a line of progress (whose
# write is the first to fail, so no further task is handed out).
proceed=$root/standin/proceed
if [[ $case == refused-handout ]]; then
  echo '{"agent": {"*": {"wait_for_file": "'"$proceed"'", "text": "Task completed successfully."}}}' \
    >"$root/standin/scenario.json"
elif [[ $case == full-disk-* ]]; then
  echo '{"agent": {"*": {"wait_for_file": "'"$proceed"'", "stderr_lines": 1, "sleep_after": 4,
                        "text": "Task completed successfully."}}}' >"$root/standin/scenario.json"
fi
export HOME=$root/home XDG_CONFIG_HOME=$root/config XDG_DATA_HOME=$disk XDG_CACHE_HOME=$root/cache
export BRIMLOCK_STANDIN_DIR=$root/standin
export QT_LOGGING_RULES="tessaron.shell.info=true;tessaron.storage.debug=true;tessaron.agents.debug=true"
unset QT_QPA_PLATFORM
if [[ $(id -u) -eq 0 ]]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi

data=$disk/com.tessaron.app
database=$data/tessaron.sqlite
tasks=$data/workspaces/playground/.brimlock/tasks
status_of() { # task id: its stored status ("" when there is no row)
  python3 -c 'import sqlite3,sys
con = sqlite3.connect("file:" + sys.argv[1] + "?mode=ro", uri=True, timeout=5)
row = con.execute("SELECT status FROM tasks WHERE bl_id = ?", (sys.argv[2],)).fetchone()
print("" if row is None else row[0])' "$database" "$1" 2>/dev/null
}
count_status() { tasks_with_status "$database" "$1"; }
dispatches() { agent_dispatches "$root/standin/invocations.jsonl" "$@"; } # all, or of one session
runs_ended() { grep -c "run of task .* ended" "$root/log"; }
all_completed() { # task ids…
  local id
  for id in "$@"; do [[ $(status_of "$id") == completed ]] || return 1; done
}
start() {
  "$binary" >>"$root/log" 2>&1 &
  pid=$!
}
stop() { # signal
  kill -s "$1" "$pid"
  wait_for 300 sh -c "! kill -0 $pid 2>/dev/null" || fail "the program still runs after SIG$1"
  wait "$pid" 2>/dev/null
  pid=
}
drop_tasks() { # count: queued task files; their ids go to $dropped
  dropped=()
  local n id
  for n in $(seq "$1"); do
    id=$(cat /proc/sys/kernel/random/uuid)
    dropped+=("$id")
    cat >"$tasks/.$id.tmp" <<JSON
{"id": "$id", "status": "queued", "input_data": {"title": "Task $n"}, "created_at": 1700000000, "updated_at": 1700000100}
JSON
    mv "$tasks/.$id.tmp" "$tasks/$id.json"
  done
}
dispatched_once() { # task ids…
  local id
  for id in "$@"; do
    [[ $(dispatches "$id") == 1 ]] || fail "task $id was dispatched $(dispatches "$id") times"
  done
}

start
wait_for 300 test -d "$tasks" || fail "no first workspace at $tasks"
wait_for 300 logged "start-up finished" || fail "start-up did not finish"

if [[ $case == refused-handout ]]; then
  drop_tasks 5
  all=("${dropped[@]}")
  wait_for 300 at_least 4 dispatches || fail "the first tasks were not handed to agents"
  wait_for 300 at_least 4 count_status in_progress || fail "the running tasks were not stored in progress"
  fifth=
  for id in "${all[@]}"; do [[ $(status_of "$id") == queued ]] && fifth=$id; done
  [[ -n "$fifth" ]] || fail "no task is stored queued"
  # From now on the database refuses every write of the fifth task, as a
  # disk that fills just as it is handed out would.
  python3 -c 'import sqlite3,sys
con = sqlite3.connect(sys.argv[1], timeout=30)
for when in ("INSERT", "UPDATE", "DELETE"):
    row = "OLD" if when == "DELETE" else "NEW"
    con.execute(f"CREATE TRIGGER refuse_{when.lower()} BEFORE {when} ON tasks WHEN {row}.bl_id = ? "
                "BEGIN SELECT RAISE(ABORT, \"database or disk is full\"); END".replace("?", repr(sys.argv[2])))
con.commit()' "$database" "$fifth" || fail "the database's refusal could not be set up"
  others=()
  for id in "${all[@]}"; do [[ $id != "$fifth" ]] && others+=("$id"); done
  : >"$proceed"
  wait_for 600 all_completed "${others[@]}" ||
    fail "the four running tasks were not stored completed"
  wait_for 600 logged "trying 1 kept task writes again" || fail "the fifth task's hand-out was not kept"
  [[ $(status_of "$fifth") == queued ]] || fail "the fifth task's hand-out was stored although refused?"
  stop KILL
  python3 -c 'import sqlite3,sys
con = sqlite3.connect(sys.argv[1], timeout=30)
for when in ("insert", "update", "delete"):
    con.execute(f"DROP TRIGGER refuse_{when}")
con.commit()' "$database" || fail "the database's refusal could not be taken back"
  start
  wait_for 900 all_completed "${all[@]}" || fail "not every task completed after the restart:
$(for id in "${all[@]}"; do echo "$id $(status_of "$id")"; done)"
  dispatched_once "${all[@]}"
  echo "ok: a task whose hand-out could not be stored was not dispatched before it was; all 5 dispatched once"
elif [[ $case == full-disk-* ]]; then
  signal=${case#full-disk-}
  drop_tasks 8
  all=("${dropped[@]}")
  wait_for 300 at_least 4 dispatches || fail "the first tasks were not handed to agents"
  wait_for 300 at_least 4 count_status in_progress || fail "the running tasks were not stored in progress"
  # While they run the disk fills up, down to the last block; then they finish.
  dd if=/dev/zero of="$disk/filler" bs=64k >/dev/null 2>&1
  dd if=/dev/zero of="$disk/filler-small" bs=1k >/dev/null 2>&1
  : >"$proceed"
  wait_for 600 logged "task write alert" || fail "no alert about the failed task writes"
  wait_for 600 at_least 4 runs_ended || fail "the running agents did not finish"
  wait_for 300 logged "trying [0-9][0-9]* kept task writes again" || fail "the finished runs' writes were not kept"
  [[ $(count_status completed) == 0 ]] || fail "completions were stored on a full disk?"
  finished=()
  for id in "${all[@]}"; do
    [[ $(dispatches "$id") == 1 ]] && finished+=("$id")
  done
  [[ ${#finished[@]} == 4 ]] || fail "${#finished[@]} tasks ran before the end, not 4"
  echo "ok: 4 tasks finished on a full disk, their completions kept, not stored"

  stop "$signal"
  if [[ $signal == TERM ]]; then
    line=$(grep "could not be stored before closing" "$root/log" | tail -1)
    [[ -n "$line" ]] || fail "the end does not say which kept writes were not stored"
    for id in "${finished[@]}"; do
      [[ "$line" == *"$id"* ]] || fail "the end does not name task $id: $line"
    done
    echo "ok: at SIGTERM the log names the writes that could not be stored: $line"
  fi
  rm -f "$disk/filler" "$disk/filler-small"
  for id in "${finished[@]}"; do
    [[ $(status_of "$id") == in_progress ]] || fail "task $id is stored $(status_of "$id"), not in progress"
  done

  start
  wait_for 600 all_completed "${finished[@]}" || fail "the finished tasks did not come back completed:
$(for id in "${finished[@]}"; do echo "$id $(status_of "$id")"; done)"
  wait_for 300 logged "took their outcome from the agent tool" || fail "the start does not say which tasks took their outcome from the agent tool"
  line=$(grep "took their outcome from the agent tool" "$root/log" | tail -1)
  for id in "${finished[@]}"; do
    [[ "$line" == *"$id completed"* ]] || fail "the start's line does not name task $id as completed: $line"
  done
  echo "ok: after the restart the finished tasks took their outcome from the agent tool: $line"
  wait_for 900 all_completed "${all[@]}" || fail "not every task completed after the restart"
  dispatched_once "${all[@]}"
  echo "ok: all 8 tasks completed, each dispatched once"
else
  drop_tasks 2
  first=("${dropped[@]}")
  wait_for 600 all_completed "${first[@]}" || fail "the first two tasks were not stored completed"
  rm -f "$database" "$database-wal" "$database-shm"
  drop_tasks 2
  second=("${dropped[@]}")
  wait_for 600 at_least 4 runs_ended || fail "the two tasks made after the deletion did not run"
  echo "ok: two tasks completed, the database deleted, two more completed"
  stop TERM

  start
  started_twice() { [[ $(grep -c "start-up finished" "$root/log") -ge 2 ]]; }
  wait_for 300 started_twice || fail "the second start did not finish"
  wait_for 600 all_completed "${first[@]}" "${second[@]}" || fail "the finished tasks did not come back completed:
$(for id in "${first[@]}" "${second[@]}"; do echo "$id $(status_of "$id")"; done)"
  # A task made after the restart is handed out after whatever the start would hand out.
  drop_tasks 1
  wait_for 600 at_least 1 dispatches "${dropped[0]}" || fail "the task made after the restart was not handed out"
  dispatched_once "${first[@]}" "${second[@]}"
  echo "ok: after the restart no finished task was dispatched a second time"
fi
