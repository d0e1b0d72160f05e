#!/usr/bin/env bash
# Runs the real program as an ordinary user (as root the check drops to
# "nobody": root ignores file modes) with its task database made unusable
# under it, and checks that nothing is lost:
#   read-only: the database is 0444 at the start. The start says so in the
#     alert a failed write gets; a task file dropped meanwhile is kept and,
#     once only tessaron.sqlite is made writable again (its -shm left
#     read-only), stored and run once.
#   deleted: tessaron.sqlite and its companions are deleted while it runs.
#     Within seconds the program says so in the same alert and stores what it
#     holds into a new database there; after a restart no finished task is
#     dispatched again.
#   replaced: an older copy of tessaron.sqlite (every task set back to
#     queued, as an old backup holds them, and a task removed since) is moved
#     over it while it runs. The copy is set aside unread, the alert says
#     where, and the removed task is never brought back or dispatched.
#   replaced-in-use: a copy is moved over it while it runs, its -wal and
#     -shm (the program's own) left in place, as a user restoring a backup
#     leaves them. The file set aside is the copy byte for byte, and opened
#     where it lies with sqlite3 it holds the copy's rows, not the program's.
# The window is offscreen: another user cannot use this display.
#   check-task-database-file.sh <tessaron binary> <brimlock stand-in> <read-only|deleted|replaced|replaced-in-use>
set -u
binary=$1
standin=$2
scenario=$3
# shellcheck source=../../support/real-program.sh
source "$(dirname "$0")/../../support/real-program.sh"
root=$(mktemp -d "${TMPDIR:-/tmp}/tessaron-database-file.XXXXXX")
chmod 755 "$root"
pid=
trap real_program_cleanup EXIT
as_user=()
if [[ $(id -u) -eq 0 ]]; then
  as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi
python=/usr/bin/python3

home=$root/home
mkdir -p "$home/.brimlock/bin" "$home/.brimlock/workspace" "$home/config" "$home/data" "$home/cache" "$home/standin"
install_standin "$home" "$standin"
echo '{"agent": {"*": {"sleep": 1, "text": "Task completed successfully."}}}' >"$home/standin/scenario.json"
: >"$root/log"
if [[ $(id -u) -eq 0 ]]; then chown -R nobody:nogroup "$home"; fi

data=$home/data/com.tessaron.app
database=$data/tessaron.sqlite
tasks=$data/workspaces/playground/.brimlock/tasks
start() {
  "${as_user[@]}" env HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
    XDG_CACHE_HOME="$home/cache" SHELL=/bin/zsh PATH=/usr/local/bin:/usr/bin:/bin \
    BRIMLOCK_STANDIN_DIR="$home/standin" QT_QPA_PLATFORM=offscreen \
    QT_LOGGING_RULES="tessaron.shell.info=true;tessaron.storage.info=true" "$binary" >>"$root/log" 2>&1 &
  pid=$!
}
stop() {
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null
  pid=
}
# Read as the program's user: a reader of another user would make the
# database's companions its own.
completed() {
  "${as_user[@]}" "$python" -c 'import sqlite3,sys
con = sqlite3.connect("file:" + sys.argv[1] + "?mode=ro", uri=True, timeout=5)
print(con.execute("SELECT count(*) FROM tasks WHERE status = ?", ("completed",)).fetchone()[0])' \
    "$database" 2>/dev/null || echo 0
}
dispatches() { # of one session, or all
  "$python" -c 'import json,sys
n = 0
for l in open(sys.argv[1]):
    e = json.loads(l)
    argv = e.get("argv", [])
    if e.get("event") == "invocation" and "agent" in argv and (len(sys.argv) < 3 or sys.argv[2] in argv):
        n += 1
print(n)' "$home/standin/invocations.jsonl" "$@" 2>/dev/null || echo 0
}
starts() { [[ $(grep -c "start-up finished" "$root/log") -ge $1 ]]; }
alerts() { [[ $(grep -c "task write alert" "$root/log") -ge $1 ]]; }
saved_again() { [[ $(grep -c "task changes are saved again" "$root/log") -ge $1 ]]; }
queue_task() { # id, title, [status]
  "${as_user[@]}" sh -c 'printf "%s\n" "$1" >"$2.tmp" && mv "$2.tmp" "$2"' sh \
    "{\"id\": \"$1\", \"status\": \"${3:-queued}\", \"input_data\": {\"title\": \"$2\"}, \"created_at\": 1700000000, \"updated_at\": 1700000100}" \
    "$tasks/$1.json"
}
rows_of() { # database, task id
  "${as_user[@]}" "$python" -c 'import sqlite3,sys
con = sqlite3.connect("file:" + sys.argv[1] + "?mode=ro", uri=True, timeout=5)
print(con.execute("SELECT count(*) FROM tasks WHERE bl_id = ?", (sys.argv[2],)).fetchone()[0])' \
    "$1" "$2" 2>/dev/null || echo -1
}
not_writable() { (((0$(stat -c %a "$1") & 0222) == 0)); }

start
wait_for 300 starts 1 || fail "the first start did not finish"
wait_for 300 test -d "$tasks" || fail "no first workspace at $tasks"

case $scenario in
read-only)
  stop
  chmod 444 "$database"*
  start
  wait_for 300 starts 2 || fail "the start on a read-only database did not finish"
  wait_for 100 alerts 1 || fail "a read-only task database was not reported"
  grep -A3 "task write alert" "$root/log" | grep -qi "readonly" || fail "the alert does not say why"
  grep "task write alert" "$root/log" | grep -q "$database" || fail "the alert does not name the task database"
  echo "ok: a read-only task database is reported at the start"

  id=$(cat /proc/sys/kernel/random/uuid)
  queue_task "$id" "Made while read-only"
  wait_for 300 logged "task file .*$id.* not stored yet" || fail "the task file was not taken in"
  [[ $(dispatches "$id") == 0 ]] || fail "a task was handed out while its changes could not be saved"
  # The user mends the database file only; its -shm stays read-only.
  [[ -e "$database-shm" ]] && not_writable "$database-shm" || fail "no read-only -shm to leave behind"
  chmod 644 "$database"
  wait_for 300 saved_again 1 || fail "the kept task was not stored once the database could be written"
  wait_for 300 at_least 1 completed || fail "the task made while read-only was not run"
  [[ $(dispatches "$id") == 1 ]] || fail "the task was dispatched $(dispatches "$id") times"
  echo "ok: the task made meanwhile is stored and run once the database can be written"
  ;;
deleted)
  ids=()
  for n in 1 2; do
    ids+=("$(cat /proc/sys/kernel/random/uuid)")
    queue_task "${ids[-1]}" "Before $n"
  done
  wait_for 300 at_least 2 completed || fail "the first two tasks did not complete"
  rm -f "$database" "$database-wal" "$database-shm"
  wait_for 100 alerts 1 || fail "a deleted task database was not reported"
  grep -A3 "task write alert" "$root/log" | grep -q "deleted or replaced" || fail "the alert does not say why"
  wait_for 300 saved_again 1 || fail "what the program holds was not stored again"
  wait_for 100 at_least 2 completed || fail "the new database does not hold the two completed tasks"
  [[ $(stat -c %a "$database") == 600 ]] || fail "the new database is $(stat -c %a "$database")"
  echo "ok: a deleted task database is reported and made again with what the program holds"
  for n in 3 4; do
    ids+=("$(cat /proc/sys/kernel/random/uuid)")
    queue_task "${ids[-1]}" "After $n"
  done
  wait_for 300 at_least 4 completed || fail "only $(completed) of 4 tasks are stored completed"
  stop
  start
  wait_for 300 starts 2 || fail "the restart did not finish"
  late=$(cat /proc/sys/kernel/random/uuid)
  queue_task "$late" "Late"
  wait_for 300 at_least 1 dispatches "$late" || fail "the task made after the restart was not handed out"
  for id in "${ids[@]}"; do
    [[ $(dispatches "$id") == 1 ]] || fail "task $id was dispatched $(dispatches "$id") times"
  done
  echo "ok: after the restart no finished task was dispatched again"
  ;;
replaced)
  ids=()
  for n in 1 2; do
    ids+=("$(cat /proc/sys/kernel/random/uuid)")
    queue_task "${ids[-1]}" "Before $n"
  done
  removed=$(cat /proc/sys/kernel/random/uuid)
  queue_task "$removed" "Removed later" backlog
  wait_for 300 at_least 2 completed || fail "the first two tasks did not complete"
  wait_for 300 at_least 1 rows_of "$database" "$removed" || fail "the backlog task was not stored"
  # The backup, taken now and later set back as an old one would be.
  "${as_user[@]}" "$python" -c 'import sqlite3,sys
sqlite3.connect(sys.argv[1]).execute("VACUUM INTO ?", (sys.argv[2],))
con = sqlite3.connect(sys.argv[2])
con.execute("UPDATE tasks SET status = ?", ("queued",))
con.commit()' "$database" "$data/backup.sqlite" || fail "no copy of the database could be taken"
  "${as_user[@]}" rm "$tasks/$removed.json"
  removed_row_gone() { [[ $(rows_of "$database" "$removed") == 0 ]]; }
  wait_for 300 removed_row_gone || fail "the task of the removed file is still stored"
  for n in 3 4; do
    ids+=("$(cat /proc/sys/kernel/random/uuid)")
    queue_task "${ids[-1]}" "Between $n"
  done
  wait_for 300 at_least 4 completed || fail "only $(completed) of 4 tasks are stored completed"
  # The companions go first: removed after the move, they could be the new
  # database's, made meanwhile.
  "${as_user[@]}" rm -f "$database-wal" "$database-shm"
  "${as_user[@]}" mv "$data/backup.sqlite" "$database"
  wait_for 100 alerts 1 || fail "a replaced task database was not reported"
  grep -A3 "task write alert" "$root/log" | grep -q "moved to" || fail "the alert does not say where the file went"
  aside=$(ls "$database".replaced-* 2>/dev/null | grep -v -e '-wal$' -e '-shm$' -e '-journal$' | head -1)
  [[ -n "$aside" ]] || fail "the file put in place of the database was not set aside"
  aside_holds_removed() { [[ $(rows_of "$aside" "$removed") == 1 ]]; }
  wait_for 100 aside_holds_removed \
    || fail "the set-aside copy $aside does not hold the removed task ($(rows_of "$aside" "$removed"); $(ls -l "$database"*))"
  wait_for 300 saved_again 1 || fail "what the program holds was not stored again"
  late=$(cat /proc/sys/kernel/random/uuid)
  queue_task "$late" "After the copy"
  wait_for 300 at_least 5 completed || fail "only $(completed) of 5 tasks are stored completed"
  [[ $(rows_of "$database" "$removed") == 0 ]] || fail "the removed task came back from the copy"
  [[ $(dispatches "$removed") == 0 ]] || fail "the removed task was dispatched from the copy"
  for id in "${ids[@]}" "$late"; do
    [[ $(dispatches "$id") == 1 ]] || fail "task $id was dispatched $(dispatches "$id") times"
  done
  echo "ok: an older copy put in place is set aside, and nothing it holds comes back or runs"
  ;;
replaced-in-use)
  ids=()
  for n in 1 2; do
    ids+=("$(cat /proc/sys/kernel/random/uuid)")
    queue_task "${ids[-1]}" "Before $n"
  done
  wait_for 300 at_least 2 completed || fail "the first two tasks did not complete"
  # The backup, taken now and set back as an old one would be; a reference
  # of it stays beside.
  "${as_user[@]}" "$python" -c 'import sqlite3,sys
sqlite3.connect(sys.argv[1]).execute("VACUUM INTO ?", (sys.argv[2],))
con = sqlite3.connect(sys.argv[2])
con.execute("UPDATE tasks SET status = ?", ("queued",))
con.commit()
con.close()' "$database" "$data/backup.sqlite" || fail "no copy of the database could be taken"
  "${as_user[@]}" cp "$data/backup.sqlite" "$root/home/reference.sqlite"
  for n in 3 4; do
    ids+=("$(cat /proc/sys/kernel/random/uuid)")
    queue_task "${ids[-1]}" "Between $n"
  done
  wait_for 300 at_least 4 completed || fail "only $(completed) of 4 tasks are stored completed"
  [[ -s "$database-wal" && -e "$database-shm" ]] || fail "the database runs without its -wal and -shm"
  "${as_user[@]}" mv "$data/backup.sqlite" "$database"
  wait_for 100 alerts 1 || fail "a replaced task database was not reported"
  grep -A3 "task write alert" "$root/log" | grep -q "moved to" || fail "the alert does not say where the file went"
  aside=$(ls "$database".replaced-* 2>/dev/null | grep -v -e '-wal$' -e '-shm$' -e '-journal$' | head -1)
  [[ -n "$aside" ]] || fail "the file put in place of the database was not set aside"
  cmp -s "$aside" "$root/home/reference.sqlite" || fail "the set-aside file is not the file moved in"
  rows() { "${as_user[@]}" sqlite3 "$1" "SELECT bl_id, status FROM tasks ORDER BY bl_id"; }
  expected=$(rows "$root/home/reference.sqlite")
  [[ $(wc -l <<<"$expected") == 2 ]] || fail "the copy holds $(wc -l <<<"$expected") tasks, not 2"
  found=$(rows "$aside") || fail "the set-aside file cannot be opened with sqlite3"
  [[ "$found" == "$expected" ]] || fail "the set-aside file holds"$'\n'"$found"$'\n'"not what was moved in:"$'\n'"$expected"
  for suffix in -wal -shm; do
    [[ ! -e "$aside$suffix" ]] || fail "the program's own $suffix was set aside beside the copy"
  done
  echo "ok: the copy is set aside as it was moved in, and opened with sqlite3 holds its rows"
  wait_for 300 saved_again 1 || fail "what the program holds was not stored again"
  wait_for 100 at_least 4 completed || fail "the new database does not hold the four completed tasks"
  ;;
*)
  fail "unknown case $scenario"
  ;;
esac
