#!/usr/bin/env bash
# Runs the real program with a task under way (the Brimlock stand-in answers
# slowly), sends it a termination signal and checks that it ends as closing
# the window does: exit status 0, the task database closed with no -wal file
# left, the task still stored, and the agent's process group stopped.
#   check-signal-quit.sh <tessaron binary> <brimlock stand-in> [SIGNAL]
set -u
binary=$1
standin=$2
signal=${3:-TERM}
root=$(mktemp -d "${TMPDIR:-/tmp}/tessaron-signal.XXXXXX")
pid=
cleanup() {
  [[ -n "$pid" ]] && kill -KILL "$pid" 2>/dev/null
  # Whatever the stand-in left behind (only on failure).
  if [[ -f "$root/standin/invocations.jsonl" ]]; then
    for p in $(python3 -c 'import json,sys
for l in open(sys.argv[1]):
    print(json.loads(l).get("pid", ""))' "$root/standin/invocations.jsonl" 2>/dev/null); do
      kill -KILL "$p" 2>/dev/null
    done
  fi
  rm -rf "$root"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; echo "--- program log:"; cat "$root/log"; exit 1; }
wait_for() { # seconds, command…
  local limit=$1; shift
  for _ in $(seq $((limit * 10))); do "$@" && return 0; sleep 0.1; done
  return 1
}

mkdir -p "$root/home/.brimlock/bin" "$root/config" "$root/data" "$root/cache" "$root/standin"
cp "$standin" "$root/home/.brimlock/bin/brimlock"
chmod +x "$root/home/.brimlock/bin/brimlock"
# The agent's reply takes long: the task is under way when the signal comes.
echo '{"agent": {"*": {"sleep": 120, "text": "done"}}}' >"$root/standin/scenario.json"
export HOME=$root/home XDG_CONFIG_HOME=$root/config XDG_DATA_HOME=$root/data XDG_CACHE_HOME=$root/cache
export BRIMLOCK_STANDIN_DIR=$root/standin
export QT_QPA_PLATFORM=offscreen
export QT_LOGGING_RULES="tessaron.async.info=true;tessaron.terminal.info=true"
"$binary" >"$root/log" 2>&1 &
pid=$!

# A fresh home gets its first workspace; a task file dropped into it is
# taken up and handed to an agent.
tasks=$root/data/com.tessaron.app/workspaces/playground/.brimlock/tasks
wait_for 30 test -d "$tasks" || fail "no first workspace at $tasks"
task_id=$(python3 -c 'import uuid; print(uuid.uuid4())')
cat >"$tasks/.$task_id.tmp" <<JSON
{"id": "$task_id", "status": "queued", "input_data": {"title": "Survive the signal"},
 "created_at": 1700000000, "updated_at": 1700000100}
JSON
mv "$tasks/.$task_id.tmp" "$tasks/$task_id.json"
agent_started() { grep -q '"agent"' "$root/standin/invocations.jsonl" 2>/dev/null; }
wait_for 60 agent_started || fail "the task was not handed to the agent"
agent_pid=$(python3 -c 'import json,sys
for l in open(sys.argv[1]):
    e = json.loads(l)
    if e.get("event") == "invocation" and "agent" in e.get("argv", []):
        print(e["pid"]); break' "$root/standin/invocations.jsonl")
[[ -n "$agent_pid" ]] || fail "no agent process id"
echo "ok: task $task_id under way (agent process $agent_pid)"
database=$(find "$root/data" -name '*-wal' | head -1)
[[ -n "$database" ]] || fail "the task database runs without a write-ahead log"
database=${database%-wal}

kill -s "$signal" "$pid"
wait_for 30 sh -c "! kill -0 $pid 2>/dev/null" || fail "the program still runs 30 s after SIG$signal"
wait "$pid"
status=$?
pid=
[[ "$status" == 0 ]] || fail "the program ended with status $status after SIG$signal"
grep -q "received signal" "$root/log" || fail "the signal was not handled"
echo "ok: SIG$signal ended the program with status 0"

left=$(find "$root/data" \( -name '*-wal' -o -name '*-shm' \) | tr '\n' ' ')
[[ -z "$left" ]] || fail "database files left open: $left"
echo "ok: no -wal or -shm file left"

stored=$(python3 -c 'import sqlite3,sys
con = sqlite3.connect(sys.argv[1])
row = con.execute("SELECT status FROM tasks WHERE lower(bl_id) = ?", (sys.argv[2],)).fetchone()
print(row[0] if row else "")' "$database" "$task_id")
[[ -n "$stored" ]] || fail "the task $task_id is not in the database"
echo "ok: the task is stored (status $stored)"

wait_for 10 sh -c "! kill -0 $agent_pid 2>/dev/null" || fail "the agent process $agent_pid still runs"
echo "ok: the agent process was stopped"
