#!/usr/bin/env bash
# Runs the real program as scripts/run starts it with its data folder on a
# small tmpfs and twelve queued tasks, and fills that disk while the first
# tasks run: the failed writes are reported (an alert naming the task
# database and the reason) and kept, and once space returns every kept change
# is written and the remaining tasks run. After a restart every task is stored completed and none is
# dispatched a second time. Skips (77) where no tmpfs can be mounted.
#   check-full-disk.sh <tessaron binary> <brimlock stand-in>
set -u
binary=$1
standin=$2
# shellcheck source=../../support/real-program.sh
source "$(dirname "$0")/../../support/real-program.sh"
real_program_begin tessaron-full-disk "$@"
disk=$root/data
mkdir -p "$disk"
if ! mount -t tmpfs -o size=8m tmpfs "$disk" 2>/dev/null; then
  echo "SKIP: no tmpfs can be mounted here"
  exit 77
fi
cleanup() {
  [[ -n "$pid" ]] && kill -KILL "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  pid=
  umount "$disk" 2>/dev/null || umount -l "$disk"
  real_program_cleanup
}
trap cleanup EXIT

mkdir -p "$root/home/.brimlock/bin" "$root/home/.brimlock/workspace" "$root/config" "$root/cache" "$root/standin"
install_standin "$root/home" "$standin"
# Each task finishes with its dispatch, which the check holds until the disk
# is full (the file it waits for is outside that disk).
release=$root/standin/release
echo "{\"agent\": {\"*\": {\"wait_for_file\": \"$release\", \"text\": \"Task completed successfully.\"}}}" \
  >"$root/standin/scenario.json"
export HOME=$root/home XDG_CONFIG_HOME=$root/config XDG_DATA_HOME=$disk XDG_CACHE_HOME=$root/cache
export BRIMLOCK_STANDIN_DIR=$root/standin
export QT_LOGGING_RULES="tessaron.shell.info=true;tessaron.storage.debug=true"
unset QT_QPA_PLATFORM
if [[ $(id -u) -eq 0 ]]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi

data=$disk/com.tessaron.app
database=$data/tessaron.sqlite
count_status() { tasks_with_status "$database" "$1"; }
dispatches() { agent_dispatches "$root/standin/invocations.jsonl" "$@"; } # all, or of one session
agents_ended() {
  python3 -c 'import json,sys
started = set(); ended = set()
for l in open(sys.argv[1]):
    e = json.loads(l)
    if e.get("event") == "invocation" and "agent" in e.get("argv", []):
        started.add(e["pid"])
    elif e.get("event") == "exit":
        ended.add(e["pid"])
print(len(started & ended))' "$root/standin/invocations.jsonl" 2>/dev/null || echo 0
}
# Conditions wait_for checks afresh each time.
started_twice() { [[ $(grep -c "start-up finished" "$root/log") -ge 2 ]]; }
start() {
  "$binary" >>"$root/log" 2>&1 &
  pid=$!
}

start
tasks=$data/workspaces/playground/.brimlock/tasks
wait_for 300 test -d "$tasks" || fail "no first workspace at $tasks"
wait_for 300 logged "start-up finished" || fail "start-up did not finish"
ids=()
for n in $(seq 12); do
  id=$(cat /proc/sys/kernel/random/uuid)
  ids+=("$id")
  cat >"$tasks/.$id.tmp" <<JSON
{"id": "$id", "status": "queued", "input_data": {"title": "Task $n"}, "created_at": 1700000000, "updated_at": 1700000100}
JSON
  mv "$tasks/.$id.tmp" "$tasks/$id.json"
done
wait_for 300 at_least 4 dispatches || fail "the first tasks were not handed to agents"

# While they run the disk fills up: what is left is taken, down to the
# last block.
dd if=/dev/zero of="$disk/filler" bs=64k >/dev/null 2>&1
dd if=/dev/zero of="$disk/filler-small" bs=1k >/dev/null 2>&1
started=$(dispatches)
[[ $(agents_ended) == 0 ]] || fail "a task ended before the disk was full"
echo "ok: $started tasks under way when the disk filled up"
touch "$release"
wait_for 600 logged "task write alert" || fail "no alert about the failed task writes"
alert=$(grep "task write alert" "$root/log" | head -1)
[[ "$alert" == *"$database"* ]] || fail "the alert does not name the task database: $alert"
grep -A3 "task write alert" "$root/log" | grep -q "disk is full" || fail "the alert does not say why: $alert"
echo "ok: the failed writes were reported"

# The runs under way end meanwhile; their results are kept and tried again.
wait_for 300 at_least "$started" agents_ended || fail "the running agents did not end"
wait_for 300 logged "trying [0-9][0-9]* kept task writes again" || fail "the kept writes were not tried again"
[[ $(count_status completed) == 0 ]] || fail "completions were stored on a full disk?"
echo "ok: the results are kept and tried again"

rm -f "$disk/filler" "$disk/filler-small"
wait_for 300 logged "task changes are saved again" || fail "the kept writes were not stored once space returned"
wait_for 1200 at_least 12 count_status completed || fail "only $(count_status completed) of 12 tasks are stored completed"
echo "ok: once space returned, every task ran and all 12 are stored completed"

kill "$pid"
wait "$pid" 2>/dev/null
pid=
start
wait_for 300 started_twice || fail "the second start did not finish"
# A thirteenth task is handed out after whatever start-up would hand out.
late=$(cat /proc/sys/kernel/random/uuid)
cat >"$tasks/.$late.tmp" <<JSON
{"id": "$late", "status": "queued", "input_data": {"title": "Late"}, "created_at": 1700000000, "updated_at": 1700000200}
JSON
mv "$tasks/.$late.tmp" "$tasks/$late.json"
wait_for 300 at_least 1 dispatches "$late" || fail "the task made after the restart was not handed out"
for id in "${ids[@]}"; do
  [[ $(dispatches "$id") == 1 ]] || fail "task $id was dispatched $(dispatches "$id") times"
done
echo "ok: after the restart no finished task was dispatched again"
