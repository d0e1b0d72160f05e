#!/usr/bin/env bash
# Runs the real program as scripts/run starts it while tasks are under way,
# and checks that nothing of them is lost:
#   renamed-running: three tasks whose agents report progress every few
#     milliseconds are renamed in their task files while they run. The new
#     titles are in the task database when the runs end, and after a
#     restart; each task ran once.
#   quit-at-gate: a task's agent waits for the task's start checkpoint (a
#     git that holds it) when the program gets SIGTERM. The task never
#     started, so it is stored back in the queue, not left in progress to
#     fail as a run the agent tool has no record of; after a restart it is
#     dispatched once and completes.
#   quit-at-agent-name: SIGTERM comes after the gate let a task's run go,
#     while the agent's name is being looked up (the tool's agent list
#     held). The agent was never started, so the task is stored back in the
#     queue; after a restart it is dispatched once and completes.
#   removed-at-gate: a task's file is removed while its agent waits for the
#     task's start checkpoint. The dispatch is turned away, and the task's
#     row stays gone once the checkpoint has landed, and after a restart.
#     Its run's answer and the checkpoint come after the row's deletion on a
#     busy machine: run it beside a CPU load (stress-ng) too.
#   completed-after-mirror: a tool mirrors the board into a running task's
#     file (a new title and status "in_progress" every 0.1 s) across the
#     run's end, which shows the finished task in progress again; the file
#     then says "completed": the task is completed within 30 s, and after a
#     restart.
#   repeated-quit: three tasks' agents wait for their start checkpoints
#     when SIGTERM comes, again and again until the program has ended (a
#     session manager repeating its signal, a user pressing Ctrl+C until the
#     exit comes). Twice so; every time the tasks are stored back in the
#     queue, and after a start each is dispatched once and completes.
#   running-file-moved-back: a running task's file is moved out of the
#     task folder and back while its agent works (a branch switched and
#     back, a stash and its pop). The task stays in progress throughout and
#     is the same task when its file is back: it is dispatched once and
#     completes, also after a restart.
#   running-file-removed: six tasks for a pool of four; a running task's
#     file is removed while its agent works. The task stays in progress
#     with its worker until its run has ended, so never more than four
#     agents run at once; then it leaves the database, also after a
#     restart. Every task is dispatched once.
#   quit-with-hung-git: SIGTERM while a task's start checkpoint hangs in a
#     git that the termination signal does not end. The program is gone
#     within 10 s, holding its instance lock until then (a start meanwhile
#     is told that Tessaron runs; a watcher sees the lock held for as long
#     as the program lives), the hung git is gone too, and the task put back
#     in the queue is dispatched once at the next start and completes.
#   check-runs-and-task-files.sh <tessaron binary> <brimlock stand-in>
#     <renamed-running|quit-at-gate|quit-at-agent-name|removed-at-gate|completed-after-mirror|repeated-quit|
#      running-file-moved-back|running-file-removed|quit-with-hung-git>
set -u
binary=$1
standin=$2
scenario=$3
# shellcheck source=../../support/real-program.sh
source "$(dirname "$0")/../../support/real-program.sh"
real_program_begin tessaron-runs "$@"

home=$root/home
mkdir -p "$home/config" "$home/data" "$home/cache" "$home/standin" "$root/bin"
install_standin "$home" "$standin"
export HOME=$home XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache
export BRIMLOCK_STANDIN_DIR=$home/standin SHELL=/bin/zsh
export QT_LOGGING_RULES="tessaron.shell.info=true;tessaron.state.info=true"
unset QT_QPA_PLATFORM
if [[ $(id -u) -eq 0 ]]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
# A git that holds every start capture (a git run on a temporary index)
# while the hold file exists, deaf to the termination signal while
# "$hold.stubborn" exists; "$hold.held" gives its process id.
hold=$root/hold-git
real_git=$(command -v git)
cat >"$root/bin/git" <<SH
#!/bin/sh
if [ -n "\$GIT_INDEX_FILE" ] && [ -e '$hold' ]; then
  if [ -e '$hold.stubborn' ]; then trap '' TERM INT HUP; fi
  echo \$\$ > '$hold.held'
  while [ -e '$hold' ]; do sleep 0.05; done
fi
exec '$real_git' "\$@"
SH
chmod 755 "$root/bin/git"
export PATH=$root/bin:$PATH GIT_CONFIG_NOSYSTEM=1

data=$XDG_DATA_HOME/com.tessaron.app
database=$data/tessaron.sqlite
playground=$data/workspaces/playground
tasks=$playground/.brimlock/tasks
: >"$root/log"
start() {
  "$binary" >>"$root/log" 2>&1 &
  pid=$!
}
starts() { [[ $(grep -c "start-up finished" "$root/log") -ge $1 ]]; }
stop() {
  kill -TERM "$pid"
  wait_for 600 sh -c "! kill -0 $pid 2>/dev/null" || fail "the program still runs after SIGTERM"
  wait "$pid" 2>/dev/null
  pid=
}
python=/usr/bin/python3
stored() { # task id, column ("" when there is no row)
  "$python" -c 'import sqlite3,sys
con = sqlite3.connect("file:" + sys.argv[1] + "?mode=ro", uri=True, timeout=5)
row = con.execute("SELECT " + sys.argv[3] + " FROM tasks WHERE bl_id = ?", (sys.argv[2],)).fetchone()
print("" if row is None else (row[0].decode() if isinstance(row[0], bytes) else row[0]))' "$database" "$1" "$2" \
    2>/dev/null
}
has_status() { [[ $(stored "$1" status) == "$2" ]]; }
title_of() { stored "$1" input_data | "$python" -c 'import json,sys
print(json.loads(sys.stdin.read() or "{}").get("title", ""))'; }
history_has() { stored "$1" task_history_data | grep -qF -- "$2"; }
write_task() { # id, title, updated_at, [status]
  printf '{"id": "%s", "status": "%s", "input_data": {"title": "%s"}, "created_at": 1700000000, "updated_at": %s}\n' \
    "$1" "${4:-queued}" "$2" "$3" >"$tasks/.$1.tmp"
  mv "$tasks/.$1.tmp" "$tasks/$1.json"
}
# The workspace becomes a git repository with one commit, so that each task
# gets its start checkpoint (which the held git keeps at the gate).
make_repository() {
  git -C "$playground" init -q
  git -C "$playground" -c user.name=Tester -c user.email=tester@example.com commit -q --allow-empty -m start
  git -C "$playground" config user.name Tester
  git -C "$playground" config user.email tester@example.com
}
dispatches() { agent_dispatches "$home/standin/invocations.jsonl" "$1"; }
# Each agent works until the check lets it end (release ID).
hold_agents() {
  releases=$root/releases
  mkdir -p "$releases"
  printf '{"agent": {"*": {"wait_for_file": "%s/{session_id}", "text": "Task completed successfully."}}}\n' \
    "$releases" >"$home/standin/scenario.json"
}
release() { : >"$releases/$1"; }
# Returns once the watcher has handled every change made to the task folder
# before: a task file in the backlog is stored, then a second one, which a
# later look at the folder than the one that stored the first takes in.
files_taken_in() {
  local marker
  for _ in 1 2; do
    marker=$(cat /proc/sys/kernel/random/uuid)
    write_task "$marker" "Marker" 1700000100 backlog
    wait_for 300 has_status "$marker" backlog || fail "a task file in the backlog was not stored"
  done
}
# The sessions the agents were dispatched with, in order.
dispatched_sessions() {
  "$python" -c 'import json,sys
for l in open(sys.argv[1]):
    e = json.loads(l)
    argv = e.get("argv", [])
    if e.get("event") == "invocation" and argv[:1] == ["agent"]:
        print(argv[argv.index("--session-id") + 1])' "$home/standin/invocations.jsonl" 2>/dev/null
}
# The most agents that ran at once, from the stand-in's starts and ends.
most_agents_at_once() {
  "$python" -c 'import json,sys
agents, steps = set(), []
records = [json.loads(l) for l in open(sys.argv[1])]
for e in records:
    if e.get("event") == "invocation" and e.get("argv", [])[:1] == ["agent"]:
        agents.add(e["pid"])
        steps.append((e["time"], 1))
for e in records:
    if e.get("event") == "exit" and e.get("pid") in agents:
        steps.append((e["time"], -1))
running = most = 0
for _, step in sorted(steps):
    running += step
    most = max(most, running)
print(most)' "$home/standin/invocations.jsonl"
}
# After a SIGTERM that put task $id back in the queue: the program ends with
# the task queued and never dispatched, and after a restart it is dispatched
# once and completes.
requeued_then_run_once() { # what the quit was
  wait_for 600 sh -c "! kill -0 $pid 2>/dev/null" || fail "the program still runs after SIGTERM"
  wait "$pid" 2>/dev/null
  pid=
  [[ $(dispatches "$id") == 0 ]] || fail "the task was dispatched before the quit"
  has_status "$id" queued || fail "the task was left $(stored "$id" status), not queued"
  [[ $(stored "$id" worker_state) == notDelegated ]] || fail "the task was left $(stored "$id" worker_state)"
  echo "ok: $1 stored the task back in the queue"
  start
  wait_for 300 starts 2 || fail "the restart did not finish"
  wait_for 600 has_status "$id" completed || fail "the task did not complete after the restart: $(stored "$id" status)"
  [[ $(dispatches "$id") == 1 ]] || fail "the task was dispatched $(dispatches "$id") times"
  history_has "$id" "no record of its run" && fail "the task was taken for a run the agent tool lost"
  echo "ok: after a restart the task was dispatched once and completed"
}

case $scenario in
renamed-running)
  # About 15 s of progress, a line every 5 ms: the renames land while it flows.
  echo '{"agent": {"*": {"stderr_lines": 3000, "line_delay": 0.005, "text": "Task completed successfully."}}}' \
    >"$home/standin/scenario.json"
  start
  wait_for 300 starts 1 || fail "the start did not finish"
  wait_for 300 test -d "$tasks" || fail "no first workspace at $tasks"
  ids=()
  for n in 1 2 3; do
    ids+=("$(cat /proc/sys/kernel/random/uuid)")
    write_task "${ids[-1]}" "Old $n" 1700000100
  done
  for id in "${ids[@]}"; do
    wait_for 300 history_has "$id" "progress line" || fail "task $id did not report progress"
  done
  n=0
  for id in "${ids[@]}"; do
    n=$((n + 1))
    write_task "$id" "New $n" 1700000200
  done
  titled() { [[ $(title_of "$1") == "$2" ]]; }
  n=0
  for id in "${ids[@]}"; do
    n=$((n + 1))
    wait_for 300 titled "$id" "New $n" || fail "the rename of task $id was not taken in"
    has_status "$id" in_progress || fail "task $id was renamed only after its run: $(stored "$id" status)"
  done
  for id in "${ids[@]}"; do
    wait_for 900 has_status "$id" completed || fail "task $id did not complete: $(stored "$id" status)"
  done
  n=0
  for id in "${ids[@]}"; do
    n=$((n + 1))
    # The runs' last writes may land a moment after their status.
    wait_for 100 titled "$id" "New $n" \
      || fail "task $id ended with the title \"$(title_of "$id")\", not \"New $n\""
    history_has "$id" "progress line 3000 of" || fail "task $id lost its run's progress"
  done
  echo "ok: the renamed running tasks keep their new titles and their runs' output"
  stop
  start
  wait_for 300 starts 2 || fail "the restart did not finish"
  n=0
  for id in "${ids[@]}"; do
    n=$((n + 1))
    [[ $(title_of "$id") == "New $n" ]] || fail "after the restart task $id is \"$(title_of "$id")\""
    has_status "$id" completed || fail "after the restart task $id is $(stored "$id" status)"
    [[ $(dispatches "$id") == 1 ]] || fail "task $id was dispatched $(dispatches "$id") times"
  done
  echo "ok: after a restart the new titles stay, and each task ran once"
  ;;
quit-at-gate)
  start
  wait_for 300 starts 1 || fail "the start did not finish"
  wait_for 300 test -d "$tasks" || fail "no first workspace at $tasks"
  make_repository
  : >"$hold"
  id=$(cat /proc/sys/kernel/random/uuid)
  write_task "$id" "Held at the gate" 1700000100
  wait_for 300 test -e "$hold.held" || fail "the task's start checkpoint was not taken"
  wait_for 300 has_status "$id" in_progress || fail "the task was not stored in progress"
  kill -TERM "$pid"
  # The program ends once the checkpoint it is taking is done.
  wait_for 300 logged "goes back to the queue" || fail "the quit did not put the task back in the queue"
  rm -f "$hold"
  requeued_then_run_once "SIGTERM at the gate"
  ;;
quit-at-agent-name)
  # No agent workspace to take the name from: the tool's list is asked.
  rm "$home/.brimlock/workspace/SOUL.md"
  names=$root/agent-names
  printf '{"agents": {"names": ["coder"], "json": {"wait_for_file": "%s", "stdout": "{\\"agents\\": [{\\"name\\": \\"coder\\"}]}"}}}\n' \
    "$names" >"$home/standin/scenario.json"
  start
  wait_for 300 starts 1 || fail "the start did not finish"
  wait_for 300 test -d "$tasks" || fail "no first workspace at $tasks"
  id=$(cat /proc/sys/kernel/random/uuid)
  write_task "$id" "Quit while its agent is chosen" 1700000100
  wait_for 300 history_has "$id" "Worker generated next decision." || fail "the task's run did not choose its agent"
  wait_for 300 grep -qF '"argv": ["agents", "--json"]' "$home/standin/invocations.jsonl" \
    || fail "the agent list was not asked for"
  kill -TERM "$pid"
  wait_for 300 logged "goes back to the queue" || fail "the quit did not put the task back in the queue"
  # The list asked for ends the program's last background work.
  : >"$names"
  requeued_then_run_once "SIGTERM while the agent's name was looked up"
  ;;
removed-at-gate)
  start
  wait_for 300 starts 1 || fail "the start did not finish"
  wait_for 300 test -d "$tasks" || fail "no first workspace at $tasks"
  make_repository
  : >"$hold"
  id=$(cat /proc/sys/kernel/random/uuid)
  write_task "$id" "Removed at the gate" 1700000100
  wait_for 300 test -e "$hold.held" || fail "the task's start checkpoint was not taken"
  wait_for 300 has_status "$id" in_progress || fail "the task was not stored in progress"
  rm "$tasks/$id.json"
  turned_away() { grep -F "was deleted before its agent was started" "$root/log" | grep -qF -- "$id"; }
  wait_for 300 turned_away || fail "the dispatch of the task whose file was removed was not turned away"
  rm -f "$hold"
  # A task file written now runs to its end once everything the program did
  # about the removed one (its run's answer, its start checkpoint) is done.
  after=$(cat /proc/sys/kernel/random/uuid)
  write_task "$after" "After the removal" 1700000100
  wait_for 600 has_status "$after" completed || fail "a later task did not complete: $(stored "$after" status)"
  [[ -z $(stored "$id" status) ]] || fail "the removed task's row came back: $(stored "$id" status)"
  [[ $(dispatches "$id") == 0 ]] || fail "the removed task was dispatched"
  echo "ok: the task whose file was removed at the gate was turned away, and its row stays gone"
  stop
  start
  wait_for 300 starts 2 || fail "the restart did not finish"
  again=$(cat /proc/sys/kernel/random/uuid)
  write_task "$again" "After the restart" 1700000100
  wait_for 600 has_status "$again" completed || fail "a task after the restart did not complete"
  [[ -z $(stored "$id" status) ]] || fail "after a restart the removed task is stored: $(stored "$id" status)"
  [[ $(dispatches "$id") == 0 ]] || fail "the removed task was dispatched after the restart"
  echo "ok: after a restart the removed task stays gone"
  ;;
completed-after-mirror)
  # About 3 s of progress, so the mirror runs while the task does.
  echo '{"agent": {"*": {"stderr_lines": 600, "line_delay": 0.005, "text": "Task completed successfully."}}}' \
    >"$home/standin/scenario.json"
  start
  wait_for 300 starts 1 || fail "the start did not finish"
  wait_for 300 test -d "$tasks" || fail "no first workspace at $tasks"
  id=$(cat /proc/sys/kernel/random/uuid)
  write_task "$id" "Mirrored" 1700000100
  wait_for 300 has_status "$id" in_progress || fail "the task did not start"
  stop_mirror=$root/stop-mirror
  (
    n=0
    while [[ ! -e $stop_mirror ]]; do
      n=$((n + 1))
      write_task "$id" "Mirror $n" $((1700000200 + n)) in_progress
      echo "$n" >"$root/mirrored.tmp" && mv "$root/mirrored.tmp" "$root/mirrored"
      sleep 0.1
    done
  ) &
  mirror=$!
  mirrored() { cat "$root/mirrored" 2>/dev/null || echo 0; }
  # The run's end (the mirror may show the task in progress again at once).
  run_ended() { [[ $(stored "$id" worker_state) == workerCompleted ]]; }
  wait_for 900 run_ended || fail "the task's run did not end: $(stored "$id" worker_state)"
  # A second more of the mirror after the run's end.
  ended_at=$(mirrored)
  wait_for 300 at_least $((ended_at + 10)) mirrored || fail "the mirror stopped"
  : >"$stop_mirror"
  wait "$mirror"
  last=$(mirrored)
  # Once the writes pause, the last mirrored file is merged: the finished
  # task shows in progress again, with no run (the watcher's merge rule).
  wait_for 300 has_status "$id" in_progress || fail "the last mirrored file was not taken: $(stored "$id" status)"
  [[ $(stored "$id" worker_state) == workerCompleted ]] || fail "the task's worker is $(stored "$id" worker_state)"
  write_task "$id" "Mirror $last" $((1700000300 + last)) completed
  wait_for 300 has_status "$id" completed || fail "the file saying \"completed\" was not taken within 30 s: $(stored "$id" status)"
  echo "ok: the file saying \"completed\" after the mirror was taken"
  stop
  start
  wait_for 300 starts 2 || fail "the restart did not finish"
  # A task file written now is stored once the first look at the files is done.
  after=$(cat /proc/sys/kernel/random/uuid)
  write_task "$after" "After the restart" 1700000100 backlog
  wait_for 300 has_status "$after" backlog || fail "a task file after the restart was not stored"
  has_status "$id" completed || fail "after the restart the task is $(stored "$id" status)"
  [[ $(dispatches "$id") == 1 ]] || fail "the task was dispatched $(dispatches "$id") times"
  echo "ok: after a restart the task stays completed, and it ran once"
  ;;
repeated-quit)
  start
  wait_for 300 starts 1 || fail "the start did not finish"
  wait_for 300 test -d "$tasks" || fail "no first workspace at $tasks"
  make_repository
  : >"$hold"
  ids=()
  for n in 1 2 3; do
    ids+=("$(cat /proc/sys/kernel/random/uuid)")
    write_task "${ids[-1]}" "Held at the gate $n" 1700000100
  done
  for round in 1 2; do
    for id in "${ids[@]}"; do
      wait_for 300 has_status "$id" in_progress || fail "round $round: task $id was not stored in progress"
    done
    wait_for 300 test -e "$hold.held" || fail "round $round: no start checkpoint was taken"
    # SIGTERM after SIGTERM until the program is gone (it waits for the held
    # checkpoints at its very end, which a repeated signal cuts short).
    signals=0
    until=$((SECONDS + 60))
    while kill -TERM "$pid" 2>/dev/null; do
      signals=$((signals + 1))
      [[ $SECONDS -lt $until ]] || fail "round $round: the program still runs after $signals SIGTERMs"
    done
    wait "$pid" 2>/dev/null
    pid=
    [[ $signals -ge 2 ]] || fail "round $round: the program ended on the first SIGTERM"
    for id in "${ids[@]}"; do
      has_status "$id" queued || fail "round $round: task $id was left $(stored "$id" status), not queued"
      [[ $(dispatches "$id") == 0 ]] || fail "round $round: task $id was dispatched"
    done
    echo "ok: round $round: $signals SIGTERMs, every task at the gate stored back in the queue"
    rm -f "$hold.held"
    [[ $round == 2 ]] && rm -f "$hold"
    start
    wait_for 300 starts $((round + 1)) || fail "the start after round $round did not finish"
  done
  for id in "${ids[@]}"; do
    wait_for 600 has_status "$id" completed || fail "task $id did not complete after the restart: $(stored "$id" status)"
    [[ $(dispatches "$id") == 1 ]] || fail "task $id was dispatched $(dispatches "$id") times"
    history_has "$id" "no record of its run" && fail "task $id was taken for a run the agent tool lost"
  done
  echo "ok: after a start every task was dispatched once and completed"
  ;;
running-file-moved-back)
  hold_agents
  start
  wait_for 300 starts 1 || fail "the start did not finish"
  wait_for 300 test -d "$tasks" || fail "no first workspace at $tasks"
  id=$(cat /proc/sys/kernel/random/uuid)
  write_task "$id" "Moved out and back" 1700000100
  wait_for 300 at_least 1 dispatches "$id" || fail "the task was not dispatched"
  mv "$tasks/$id.json" "$root/moved-out.json"
  files_taken_in
  has_status "$id" in_progress || fail "the task whose agent works left when its file did: \"$(stored "$id" status)\""
  mv "$root/moved-out.json" "$tasks/$id.json"
  files_taken_in
  has_status "$id" in_progress || fail "the task is $(stored "$id" status) once its file is back"
  [[ $(dispatches "$id") == 1 ]] || fail "the task was dispatched $(dispatches "$id") times while its first run worked"
  release "$id"
  wait_for 600 has_status "$id" completed || fail "the task did not complete: $(stored "$id" status)"
  files_taken_in
  [[ $(dispatches "$id") == 1 ]] || fail "the task was dispatched $(dispatches "$id") times"
  echo "ok: the task whose file went and came back while its agent worked ran once and completed"
  stop
  start
  wait_for 300 starts 2 || fail "the restart did not finish"
  files_taken_in
  has_status "$id" completed || fail "after the restart the task is $(stored "$id" status)"
  [[ $(dispatches "$id") == 1 ]] || fail "after the restart the task was dispatched $(dispatches "$id") times"
  echo "ok: after a restart the task stays completed, and it ran once"
  ;;
running-file-removed)
  hold_agents
  start
  wait_for 300 starts 1 || fail "the start did not finish"
  wait_for 300 test -d "$tasks" || fail "no first workspace at $tasks"
  ids=()
  for n in 1 2 3 4 5 6; do
    ids+=("$(cat /proc/sys/kernel/random/uuid)")
    write_task "${ids[-1]}" "Task $n" 1700000100
  done
  count_dispatched() { dispatched_sessions | wc -l; }
  wait_for 300 at_least 4 count_dispatched || fail "the pool of four did not start four agents"
  mapfile -t running < <(dispatched_sessions)
  removed=${running[0]}
  rm "$tasks/$removed.json"
  files_taken_in
  has_status "$removed" in_progress \
    || fail "the task whose agent works left when its file did: \"$(stored "$removed" status)\""
  [[ $(count_dispatched) == 4 ]] || fail "$(count_dispatched) agents were started for a pool of four"
  # Another task's worker is the one that frees up: one more agent starts.
  release "${running[1]}"
  wait_for 600 at_least 5 count_dispatched || fail "no agent started once a worker was free"
  has_status "$removed" in_progress || fail "the removed task's run is not shown: \"$(stored "$removed" status)\""
  for id in "${ids[@]}"; do release "$id"; done
  for id in "${ids[@]}"; do
    [[ $id == "$removed" ]] && continue
    wait_for 600 has_status "$id" completed || fail "task $id did not complete: $(stored "$id" status)"
  done
  gone() { [[ -z $(stored "$removed" status) ]]; }
  wait_for 300 gone || fail "the task whose file was removed is still stored after its run: $(stored "$removed" status)"
  for id in "${ids[@]}"; do
    [[ $(dispatches "$id") == 1 ]] || fail "task $id was dispatched $(dispatches "$id") times"
  done
  [[ $(most_agents_at_once) -le 4 ]] || fail "$(most_agents_at_once) agents ran at once for a pool of four"
  echo "ok: the removed running task kept its worker until its run ended, then left; every task ran once"
  stop
  start
  wait_for 300 starts 2 || fail "the restart did not finish"
  files_taken_in
  gone || fail "after a restart the removed task is stored: $(stored "$removed" status)"
  for id in "${ids[@]}"; do
    [[ $(dispatches "$id") == 1 ]] || fail "after a restart task $id was dispatched $(dispatches "$id") times"
  done
  echo "ok: after a restart the removed task stays gone, and nothing ran again"
  ;;
quit-with-hung-git)
  start
  wait_for 300 starts 1 || fail "the start did not finish"
  wait_for 300 test -d "$tasks" || fail "no first workspace at $tasks"
  make_repository
  : >"$hold.stubborn"
  : >"$hold"
  id=$(cat /proc/sys/kernel/random/uuid)
  write_task "$id" "Held by a hung git" 1700000100
  wait_for 300 test -s "$hold.held" || fail "the task's start checkpoint was not taken"
  wait_for 300 has_status "$id" in_progress || fail "the task was not stored in progress"
  hung_git=$(cat "$hold.held")
  # Watches the instance lock while the program lives (not yet a zombie):
  # it must never be free then. The kernel lets the lock go as the process
  # exits, a moment before it shows as ended, so a free lock counts only
  # when the program still runs 50 ms later.
  "$python" - "$pid" "$data/tessaron.lock" "$root/lock-watch" <<'PY' &
import fcntl, os, sys, time
pid, lock, out = int(sys.argv[1]), sys.argv[2], sys.argv[3]
def alive():
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except OSError:
        return False
descriptor = os.open(lock, os.O_RDWR)
seen = "held while the program ran"
while alive():
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        time.sleep(0.01)
        continue
    fcntl.flock(descriptor, fcntl.LOCK_UN)
    time.sleep(0.05)
    if alive():
        seen = "free while the program ran"
        break
with open(out, "w") as f:
    f.write(seen)
PY
  lock_watch=$!
  program_ended() { [[ ! -r /proc/$pid/stat || $(cut -d' ' -f3 "/proc/$pid/stat" 2>/dev/null) == Z ]]; }
  sent=$(date +%s.%N)
  kill -TERM "$pid"
  # A second start meanwhile, as a second click on the launcher.
  "$binary" >"$root/second.log" 2>&1 &
  second=$!
  wait_for 100 program_ended || fail "the program still runs 10 s after SIGTERM"
  ended=$(date +%s.%N)
  wait "$pid" 2>/dev/null
  pid=
  took=$("$python" -c 'import sys; print("%.1f" % (float(sys.argv[2]) - float(sys.argv[1])))' "$sent" "$ended")
  "$python" -c 'import sys; sys.exit(0 if float(sys.argv[1]) <= 10 else 1)' "$took" \
    || fail "the program ended only $took s after SIGTERM"
  logged "goes back to the queue" || fail "the quit did not put the task back in the queue"
  echo "ok: the program ended $took s after SIGTERM while its git hung"
  wait "$lock_watch"
  [[ $(cat "$root/lock-watch") == "held while the program ran" ]] \
    || fail "the instance lock was free while the program still ran"
  echo "ok: the instance lock was held for as long as the program lived"
  wait_for 50 sh -c "! kill -0 $hung_git 2>/dev/null" || fail "the hung git still runs after the program ended"
  echo "ok: the hung git was ended with the program"
  rm -f "$hold" "$hold.stubborn"
  second_settled() { ! kill -0 "$second" 2>/dev/null || grep -q "start-up finished" "$root/second.log"; }
  wait_for 300 second_settled || { cat "$root/second.log"; fail "the second start neither ended nor ran"; }
  if grep -q "already running" "$root/second.log"; then
    wait "$second"
    status=$?
    [[ $status == 0 ]] || fail "the start while the program was ending ended with status $status"
    echo "ok: a start while the program was ending was told that Tessaron runs"
    start
    wait_for 300 starts 2 || fail "the restart did not finish"
  else
    # It claimed the folder only after the program had gone (the watcher
    # says so): it is the next start.
    pid=$second
    cat "$root/second.log" >>"$root/log"
    echo "ok: the second start came once the program had gone, and runs"
  fi
  wait_for 600 has_status "$id" completed || fail "the task did not complete at the next start: $(stored "$id" status)"
  [[ $(dispatches "$id") == 1 ]] || fail "the task was dispatched $(dispatches "$id") times"
  history_has "$id" "no record of its run" && fail "the task was taken for a run the agent tool lost"
  echo "ok: at the next start the task was dispatched once and completed"
  ;;
*)
  fail "unknown case $scenario"
  ;;
esac
