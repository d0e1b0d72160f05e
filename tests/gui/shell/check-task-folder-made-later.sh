#!/usr/bin/env bash
# Runs the real program as scripts/run starts it over a workspace that has a
# .brimlock folder but no task folder (as a fresh clone has one: git keeps no
# empty folder). Once the program watches it, the agent tool makes
# .brimlock/tasks and writes three queued task files there one by one: each
# is dispatched once.
#   check-task-folder-made-later.sh <tessaron binary> <brimlock stand-in>
set -u
binary=$1
standin=$2
# shellcheck source=../../support/real-program.sh
source "$(dirname "$0")/../../support/real-program.sh"
real_program_begin tessaron-task-folder-later "$@"

home=$root/home
install_standin "$home" "$standin"
mkdir -p "$root/standin"
export BRIMLOCK_STANDIN_DIR=$root/standin
export QT_LOGGING_RULES="tessaron.shell.info=true;tessaron.storage.info=true"
unset QT_QPA_PLATFORM
if [[ $(id -u) -eq 0 ]]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
data=$home/data/com.tessaron.app
database=$data/tessaron.sqlite
workspace=$data/workspaces/playground
tasks=$workspace/.brimlock/tasks
dispatches() { agent_dispatches "$root/standin/invocations.jsonl" "$@"; }
# Whether the task's session was dispatched (a quick look, for the waits).
dispatched() { # session id
  grep -F '"argv": ["agent", ' "$root/standin/invocations.jsonl" 2>/dev/null | grep -qF -- "\"$1\""
}
ended() { ! kill -0 "$pid" 2>/dev/null; }

# The first start makes the workspace; its task folder removed while the
# program is down, the next start finds .brimlock without tasks/.
launch_in_home home
wait_for 300 logged "start-up finished" || fail "start-up did not finish"
wait_for 300 test -d "$tasks" || fail "no first workspace at $tasks"
kill -TERM "$pid"
wait_for 300 ended || fail "the program did not end on SIGTERM"
wait "$pid" 2>/dev/null
pid=
rmdir "$tasks" || fail "the new workspace's task folder is not empty: $(ls -A "$tasks")"

# Whether the program observes a folder: a watch on its inode in one of the
# program's inotify descriptors.
observes() { # folder
  local inode
  inode=$(printf '%x' "$(stat -c %i "$1")")
  grep -qs "^inotify wd:[0-9]* ino:$inode " /proc/"$pid"/fdinfo/*
}
launch_in_home home
wait_for 300 logged "start-up finished" || fail "the second start did not finish"
wait_for 300 observes "$workspace/.brimlock" || fail "the program does not watch $workspace/.brimlock"
echo "ok: a workspace with .brimlock but no task folder is watched"

mkdir "$tasks"
ids=()
for n in 1 2 3; do
  id=$(cat /proc/sys/kernel/random/uuid)
  ids+=("$id")
  cat >"$tasks/.$id.tmp" <<JSON
{"id": "$id", "status": "queued", "input_data": {"title": "Task $n"}, "created_at": 1700000000, "updated_at": 1700000100}
JSON
  mv "$tasks/.$id.tmp" "$tasks/$id.json"
  wait_for 300 dispatched "$id" || fail "task file $n of 3 in the new task folder was not dispatched"
done
wait_for 600 at_least 3 tasks_with_status "$database" completed \
  || fail "only $(tasks_with_status "$database" completed) of 3 tasks completed"
for id in "${ids[@]}"; do
  [[ $(dispatches "$id") == 1 ]] || fail "task $id was dispatched $(dispatches "$id") times"
done
echo "ok: three task files written one by one into a .brimlock/tasks made after the start were each dispatched once"
