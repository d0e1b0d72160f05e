#!/usr/bin/env bash
# Runs the real program as scripts/run starts it with a task whose agent
# floods its output well past the raw output log's limit: the log stops at the
# limit with one line saying so, the disk keeps the rest, and the task still
# completes.
#   check-output-log-limit.sh <tessaron binary> <brimlock stand-in>
set -u
binary=$1
standin=$2
# shellcheck source=../../support/real-program.sh
source "$(dirname "$0")/../../support/real-program.sh"
real_program_begin tessaron-output-limit "$@"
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

limit=$((64 * 1024 * 1024))
mkdir -p "$root/home/.brimlock/bin" "$root/config" "$root/data" "$root/cache" "$root/standin"
cp "$standin" "$root/home/.brimlock/bin/brimlock"
chmod +x "$root/home/.brimlock/bin/brimlock"
: >"$root/home/.zshrc"
echo "{\"agent\": {\"*\": {\"flood\": $((limit + 8 * 1024 * 1024)), \"text\": \"Task completed successfully.\"}}}" \
  >"$root/standin/scenario.json"
export HOME=$root/home XDG_CONFIG_HOME=$root/config XDG_DATA_HOME=$root/data XDG_CACHE_HOME=$root/cache
export BRIMLOCK_STANDIN_DIR=$root/standin
export QT_LOGGING_RULES="tessaron.shell.info=true"
unset QT_QPA_PLATFORM
if [[ $(id -u) -eq 0 ]]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
"$binary" >"$root/log" 2>&1 &
pid=$!

data=$XDG_DATA_HOME/com.tessaron.app
tasks=$data/workspaces/playground/.brimlock/tasks
wait_for 300 test -d "$tasks" || fail "no first workspace at $tasks"
id=$(cat /proc/sys/kernel/random/uuid)
cat >"$tasks/.$id.tmp" <<JSON
{"id": "$id", "status": "queued", "input_data": {"title": "Flood"}, "created_at": 1700000000, "updated_at": 1700000100}
JSON
mv "$tasks/.$id.tmp" "$tasks/$id.json"
completed() {
  [[ $(python3 -c 'import sqlite3,sys
con = sqlite3.connect("file:" + sys.argv[1] + "?mode=ro", uri=True, timeout=5)
row = con.execute("SELECT status FROM tasks WHERE bl_id = ?", (sys.argv[2],)).fetchone()
print(row[0] if row else "")' "$data/tessaron.sqlite" "$id" 2>/dev/null) == completed ]]
}
wait_for 3000 completed || fail "the flooding task did not complete"
log=$(find "$data/task-logs" -name "$id.stdout.log" | head -1)
[[ -n "$log" ]] || fail "no output log for the task"
size=$(stat -c %s "$log")
((size > limit && size < limit + 512)) || fail "the output log holds $size bytes (limit $limit)"
tail -c 200 "$log" | grep -q "this output log stops at its limit of 64 MiB" || fail "the log does not say where it stops"
echo "ok: the output log stopped at its limit ($size bytes) and says so; the task completed"
