#!/usr/bin/env bash
# Runs the real program as scripts/run starts it over a workspace that is a
# git repository whose git hangs in one end checkpoint (a `write-tree` that
# never returns): the next task of that workspace waits for that checkpoint
# once, for the wait limit, and the two tasks queued after it each reach the
# agent within 20 s of being queued.
#   check-hung-git.sh <tessaron binary> <brimlock stand-in>
set -u
binary=$1
standin=$2
# shellcheck source=../../support/real-program.sh
source "$(dirname "$0")/../../support/real-program.sh"
real_program_begin tessaron-hung-git "$@"
cleanup() {
  [[ -f "$root/hung-pid" ]] && kill -KILL "$(cat "$root/hung-pid")" 2>/dev/null
  real_program_cleanup
}
trap cleanup EXIT

mkdir -p "$root/home/.brimlock/bin" "$root/home/.brimlock/workspace" "$root/config" "$root/data" "$root/cache" \
  "$root/standin" "$root/bin"
install_standin "$root/home" "$standin"
export HOME=$root/home XDG_CONFIG_HOME=$root/config XDG_DATA_HOME=$root/data XDG_CACHE_HOME=$root/cache
export BRIMLOCK_STANDIN_DIR=$root/standin
export QT_LOGGING_RULES="tessaron.shell.info=true;tessaron.state.info=true"
unset QT_QPA_PLATFORM
if [[ $(id -u) -eq 0 ]]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi

# The git the program finds first: the first `write-tree` after the marker
# file appears never returns; every other command is the real git's.
real_git=$(command -v git) || fail "no git here"
hang=$root/hang-next-write-tree
cat >"$root/bin/git" <<SH
#!/bin/sh
for last; do :; done
if [ "\$last" = write-tree ] && mv "$hang" "$root/hanging" 2>/dev/null; then
  echo \$\$ >"$root/hung-pid"
  exec sleep 100000
fi
exec "$real_git" "\$@"
SH
chmod 755 "$root/bin/git"
export PATH=$root/bin:$PATH

first=$(cat /proc/sys/kernel/random/uuid)
# The first task's agent runs until the check lets it finish; every other
# one finishes with its dispatch.
finish=$root/standin/finish-first
echo "{\"agent\": {\"$first\": {\"wait_for_file\": \"$finish\", \"text\": \"Task completed successfully.\"}}}" \
  >"$root/standin/scenario.json"

data=$XDG_DATA_HOME/com.tessaron.app
database=$data/tessaron.sqlite
dispatches() { agent_dispatches "$root/standin/invocations.jsonl" "$@"; }
has_status() {
  python3 -c 'import sqlite3,sys
con = sqlite3.connect("file:" + sys.argv[1] + "?mode=ro", uri=True, timeout=5)
row = con.execute("SELECT status FROM tasks WHERE bl_id = ?", (sys.argv[2],)).fetchone()
sys.exit(0 if row and row[0] == sys.argv[3] else 1)' "$database" "$1" "$2" 2>/dev/null
}
queued_at=$root/queued-at
queue() { # task id
  cat >"$tasks/.$1.tmp" <<JSON
{"id": "$1", "status": "queued", "input_data": {"title": "Task $1"}, "created_at": 1700000000, "updated_at": 1700000100}
JSON
  echo "$1 $(date +%s.%N)" >>"$queued_at"
  mv "$tasks/.$1.tmp" "$tasks/$1.json"
}
# Seconds from a task's queueing to its agent's dispatch.
waited() { # task id
  python3 -c 'import json,sys
queued = dict(l.split() for l in open(sys.argv[2]))
for l in open(sys.argv[1]):
    e = json.loads(l)
    if e.get("event") == "invocation" and "agent" in e.get("argv", []) and sys.argv[3] in e["argv"]:
        print("%.1f" % (e["time"] - float(queued[sys.argv[3]])))
        break' "$root/standin/invocations.jsonl" "$queued_at" "$1"
}

"$binary" >"$root/log" 2>&1 &
pid=$!
workspace=$data/workspaces/playground
tasks=$workspace/.brimlock/tasks
wait_for 300 test -d "$tasks" || fail "no first workspace at $tasks"
"$real_git" -C "$workspace" init -q -b main || fail "git init failed"
"$real_git" -C "$workspace" add -A && "$real_git" -C "$workspace" -c user.name=Check -c user.email=check@example.com \
  commit -q -m start || fail "the workspace's first commit failed"

queue "$first"
wait_for 600 at_least 1 dispatches "$first" || fail "the first task was not dispatched"
: >"$hang"
: >"$finish"
wait_for 600 test -e "$root/hanging" || fail "the first task's end checkpoint did not reach write-tree"
wait_for 300 has_status "$first" completed || fail "the first task was not stored completed"
echo "ok: the first task completed; its end checkpoint hangs in git write-tree"

held=$(cat /proc/sys/kernel/random/uuid)
queue "$held"
wait_for 1200 at_least 1 dispatches "$held" || fail "the next task was never dispatched"
echo "ok: the next task reached the agent after $(waited "$held") s (it waits for the hung checkpoint once)"

later=()
for _ in 1 2; do
  id=$(cat /proc/sys/kernel/random/uuid)
  later+=("$id")
  queue "$id"
done
for id in "${later[@]}"; do
  wait_for 1200 at_least 1 dispatches "$id" || fail "a later task was never dispatched"
  seconds=$(waited "$id")
  python3 -c 'import sys; sys.exit(0 if float(sys.argv[1]) <= 20 else 1)' "$seconds" \
    || fail "a later task reached the agent only $seconds s after it was queued"
  echo "ok: a later task reached the agent $seconds s after it was queued"
done
kill -0 "$(cat "$root/hung-pid")" 2>/dev/null || fail "the hung git was gone before the check's end"
