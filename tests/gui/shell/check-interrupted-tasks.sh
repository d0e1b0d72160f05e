#!/usr/bin/env bash
# Runs the real program as scripts/run starts it with two tasks under way, ends
# it by a signal (KILL: no chance to clean up; TERM: an orderly end) and
# starts it again over the same home: each task it had handed out takes its
# outcome from the agent tool. The one whose session the tool runs is
# resumed (its session is checked again until it reports completion), the one
# whose dispatch never reached the tool fails with a reason the user can
# read; neither is dispatched a second time. Nothing stays "in progress".
#   check-interrupted-tasks.sh <tessaron binary> <brimlock stand-in> [KILL|TERM]
set -u
binary=$1
standin=$2
signal=${3:-KILL}
# shellcheck source=../../support/real-program.sh
source "$(dirname "$0")/../../support/real-program.sh"
real_program_begin tessaron-interrupted "$@"
# The stand-in's processes outlive a killed program; they go with the check.
cleanup() {
  if [[ -f "$root/standin/invocations.jsonl" ]]; then
    for p in $(python3 -c 'import json,sys
for l in open(sys.argv[1]):
    print(json.loads(l).get("pid", ""))' "$root/standin/invocations.jsonl" 2>/dev/null); do
      kill -KILL "$p" 2>/dev/null
    done
  fi
  real_program_cleanup
}
trap cleanup EXIT

mkdir -p "$root/home/.brimlock/bin" "$root/home/.brimlock/workspace" "$root/config" "$root/data" "$root/cache" \
  "$root/standin"
install_standin "$root/home" "$standin"
export HOME=$root/home XDG_CONFIG_HOME=$root/config XDG_DATA_HOME=$root/data XDG_CACHE_HOME=$root/cache
export BRIMLOCK_STANDIN_DIR=$root/standin
export QT_LOGGING_RULES="tessaron.shell.info=true"
unset QT_QPA_PLATFORM
if [[ $(id -u) -eq 0 ]]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi

dispatched=$(cat /proc/sys/kernel/random/uuid)
waiting=$(cat /proc/sys/kernel/random/uuid)
# The first task's dispatch answers at once and its worker runs on: its
# session reports that it still runs until the program has ended, then (the
# scenario rewritten) that it completed. The second task's dispatch never
# answers while the program runs, and ends before the tool has started its
# session.
scenario() { # the first task's session's reply to a check
  cat >"$root/standin/.scenario.json" <<JSON
{"agent": {"$dispatched": {"text": "Dispatched \`qs-worker-1\` for the task; it is now running."},
           "$waiting": {"sleep": 300, "text": "Task completed successfully."}},
 "history": {"$dispatched": {"text": "$1"}}}
JSON
  mv "$root/standin/.scenario.json" "$root/standin/scenario.json"
}
scenario "Worker still running."

data=$XDG_DATA_HOME/com.tessaron.app
database=$data/tessaron.sqlite
# The stored column of a task ("" when there is no row).
stored() {
  python3 -c 'import sqlite3,sys
con = sqlite3.connect("file:" + sys.argv[1] + "?mode=ro", uri=True, timeout=5)
row = con.execute("SELECT " + sys.argv[3] + " FROM tasks WHERE bl_id = ?", (sys.argv[2],)).fetchone()
print("" if row is None else (row[0].decode() if isinstance(row[0], bytes) else row[0]))' "$database" "$1" "$2" 2>/dev/null
}
has_status() { [[ $(stored "$1" status) == "$2" ]]; }
history_has() { stored "$1" task_history_data | grep -qF -- "$2"; }
calls() { # command ("agent" or "history"), session id
  python3 -c 'import json,sys
n = 0
for l in open(sys.argv[1]):
    e = json.loads(l)
    argv = e.get("argv", [])
    if e.get("event") == "invocation" and sys.argv[2] in argv and sys.argv[3] in argv:
        n += 1
print(n)' "$root/standin/invocations.jsonl" "$1" "$2" 2>/dev/null || echo 0
}
start() {
  "$binary" >>"$root/log" 2>&1 &
  pid=$!
}

start
tasks=$data/workspaces/playground/.brimlock/tasks
wait_for 300 test -d "$tasks" || fail "no first workspace at $tasks"
for id in "$dispatched" "$waiting"; do
  cat >"$tasks/.$id.tmp" <<JSON
{"id": "$id", "status": "queued", "input_data": {"title": "Task $id"}, "created_at": 1700000000, "updated_at": 1700000100}
JSON
  mv "$tasks/.$id.tmp" "$tasks/$id.json"
done
wait_for 600 history_has "$dispatched" "Worker recorded observation" \
  || fail "the first task's dispatch answer was not stored"
checked() { [[ $(calls history "$dispatched") -ge 1 ]]; }
wait_for 300 checked || fail "the first task's session was not checked"
wait_for 300 has_status "$waiting" in_progress || fail "the second task was not stored in progress"
echo "ok: both tasks under way (one dispatched, one still dispatching)"

kill -s "$signal" "$pid"
wait_for 300 sh -c "! kill -0 $pid 2>/dev/null" || fail "the program still runs after SIG$signal"
wait "$pid" 2>/dev/null
pid=
has_status "$dispatched" in_progress || fail "the first task was not left in progress: $(stored "$dispatched" status)"
checks_at_end=$(calls history "$dispatched")
echo "ok: SIG$signal ended the program with both tasks in progress"
scenario "Worker completed successfully."

start
wait_for 600 has_status "$dispatched" completed || fail "the dispatched task was not resumed to completion: $(stored "$dispatched" status)"
wait_for 300 has_status "$waiting" failed || fail "the undispatched task did not fail: $(stored "$waiting" status)"
[[ $(calls agent "$dispatched") == 1 ]] || fail "the dispatched task was dispatched $(calls agent "$dispatched") times"
[[ $(calls agent "$waiting") == 1 ]] || fail "the interrupted task was dispatched $(calls agent "$waiting") times"
checks_before=$checks_at_end
[[ $(calls history "$dispatched") -gt "$checks_before" ]] \
  || fail "the resumed task's session was not checked again ($(calls history "$dispatched") checks)"
history_has "$dispatched" "Worker resumed session $dispatched after a restart." \
  || fail "the resumed task's history does not say so"
history_has "$waiting" "the agent tool has no record of its run" \
  || fail "the failed task's history has no reason"
echo "ok: after a restart the dispatched task was resumed and completed, the other failed as unknown to the tool"
