#!/usr/bin/env bash
# Runs the real program while an outside tool rewrites and removes task files
# of its first workspace, and checks that the task database ends with what
# the files say: every rewritten status kept, every removed task gone (none
# comes back). Three rounds over 24 tasks; each round rewrites every task
# file left with the other status at once and removes three. Backlog and
# completed tasks are never handed out, so no agent runs.
#   check-outside-task-changes.sh <tessaron binary>
set -u
binary=$1
# shellcheck source=../../support/real-program.sh
source "$(dirname "$0")/../../support/real-program.sh"
real_program_begin tessaron-outside-changes "$@"

home=$root/home
export QT_LOGGING_RULES="tessaron.shell.info=true;tessaron.storage.info=true"
launch_in_home home
data=$home/data/com.tessaron.app
database=$data/tessaron.sqlite
tasks=$data/workspaces/playground/.brimlock/tasks
wait_for 300 logged "start-up finished" || fail "start-up did not finish"
wait_for 300 test -d "$tasks" || fail "no first workspace at $tasks"

write_task() { # id, status, updated_at
  printf '{"id": "%s", "status": "%s", "input_data": {"title": "Outside %s"}, "created_at": 1700000000, "updated_at": %s}\n' \
    "$1" "$2" "${1:0:8}" "$3" >"$tasks/$1.json.tmp"
  mv "$tasks/$1.json.tmp" "$tasks/$1.json"
}
# Each stored task's id and status, one "id status" line per task, sorted.
stored() {
  python3 -c 'import sqlite3,sys
con = sqlite3.connect("file:" + sys.argv[1] + "?mode=ro", uri=True, timeout=5)
for row in sorted(con.execute("SELECT lower(bl_id), status FROM tasks")): print(row[0], row[1])' \
    "$database" 2>/dev/null
}
expected() {
  {
    for id in "${ids[@]}"; do echo "$id $(cat "$root/status-$id")"; done
    echo "$sentinel backlog"
  } | sort
}
stored_has() { stored | grep -q "^$1 "; }
gone() { ! stored_has "$1"; }

ids=()
for _ in $(seq 24); do
  ids+=("$(cat /proc/sys/kernel/random/uuid)")
  write_task "${ids[-1]}" backlog 1700000100
  echo backlog >"$root/status-${ids[-1]}"
done
wait_for 300 at_least 24 tasks_with_status "$database" backlog || fail "the 24 task files were not stored"

updated=1700000200
for round in 1 2 3; do
  removed=("${ids[@]:0:3}")
  ids=("${ids[@]:3}")
  updated=$((updated + 100))
  for id in "${ids[@]}"; do
    if [[ $(cat "$root/status-$id") == backlog ]]; then next=completed; else next=backlog; fi
    write_task "$id" "$next" "$updated"
    echo "$next" >"$root/status-$id"
  done
  for id in "${removed[@]}"; do rm -f "$tasks/$id.json"; done
  # Once every file's status is stored (or a half a minute has passed: the
  # comparison says what differs), a new file: when it is stored, everything
  # the program did about the round has been written.
  wait_for 300 at_least "${#ids[@]}" tasks_with_status "$database" "$(cat "$root/status-${ids[0]}")"
  sentinel=$(cat /proc/sys/kernel/random/uuid)
  write_task "$sentinel" backlog "$updated"
  wait_for 300 stored_has "$sentinel" || fail "round $round: a new task file was not stored"
  if [[ "$(stored)" != "$(expected)" ]]; then
    diff <(expected) <(stored) | sed 's/^/  /'
    fail "round $round: the task database does not hold what the task files say (< files, > database)"
  fi
  rm -f "$tasks/$sentinel.json"
  wait_for 300 gone "$sentinel" ||
    fail "round $round: the removed sentinel's task is still stored"
  echo "ok: round $round: ${#ids[@]} rewritten and 3 removed task files are what the database holds"
done
