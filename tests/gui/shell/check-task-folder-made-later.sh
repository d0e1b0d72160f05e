#!/usr/bin/env bash
# Runs the real program as scripts/run starts it over a workspace that has a
# .brimlock folder but no task folder (as a fresh clone has one: git keeps no
# empty folder). Once the program watches it, the agent tool makes
# .brimlock/tasks and writes three queued task files there one by one: each
# is dispatched once.
# With "after-a-plain-file": the watched .brimlock/tasks is replaced by a
# plain file (rm -rf .brimlock/tasks; echo x > .brimlock/tasks), then the
# file is removed and the folder made again, and two task files are written
# into it: each is stored and run once within 60 s.
#   check-task-folder-made-later.sh <tessaron binary> <brimlock stand-in> [after-a-plain-file]
set -u
binary=$1
standin=$2
scenario=${3:-made-later}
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

# Whether the program observes a folder: a watch on its inode in one of the
# program's inotify descriptors.
observes() { # folder
  local inode
  inode=$(printf '%x' "$(stat -c %i "$1")")
  grep -qs "^inotify wd:[0-9]* ino:$inode " /proc/"$pid"/fdinfo/*
}
has_row() { # database, task id
  python3 -c 'import sqlite3,sys
con = sqlite3.connect("file:" + sys.argv[1] + "?mode=ro", uri=True, timeout=5)
sys.exit(con.execute("SELECT 1 FROM tasks WHERE bl_id = ?", (sys.argv[2],)).fetchone() is None)' "$1" "$2" 2>/dev/null
}
write_task() { # id, title
  cat >"$tasks/.$1.tmp" <<JSON
{"id": "$1", "status": "queued", "input_data": {"title": "$2"}, "created_at": 1700000000, "updated_at": 1700000100}
JSON
  mv "$tasks/.$1.tmp" "$tasks/$1.json"
}

if [[ $scenario == after-a-plain-file ]]; then
  launch_in_home home
  wait_for 300 logged "start-up finished" || fail "start-up did not finish"
  wait_for 300 test -d "$tasks" || fail "no first workspace at $tasks"
  wait_for 300 observes "$tasks" || fail "the program does not watch $tasks"
  rm -rf "$tasks"
  echo x >"$tasks"
  # The program looks again, and watches what shows the folder come back.
  wait_for 300 observes "$workspace/.brimlock" \
    || fail "with a plain file in its task folder's place the program does not watch $workspace/.brimlock"
  rm "$tasks"
  mkdir "$tasks"
  ids=()
  for n in 1 2; do
    ids+=("$(cat /proc/sys/kernel/random/uuid)")
    write_task "${ids[-1]}" "Task $n"
  done
  for id in "${ids[@]}"; do
    wait_for 600 has_row "$database" "$id" || fail "task file $id in the folder made again was not stored within 60 s"
  done
  wait_for 600 at_least 2 tasks_with_status "$database" completed \
    || fail "only $(tasks_with_status "$database" completed) of 2 tasks completed within 60 s"
  for id in "${ids[@]}"; do
    [[ $(dispatches "$id") == 1 ]] || fail "task $id was dispatched $(dispatches "$id") times"
  done
  echo "ok: two task files in a task folder made again after a plain file took its place were each stored and run once"
  exit 0
fi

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
