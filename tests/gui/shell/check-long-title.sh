#!/usr/bin/env bash
# Runs the real program as scripts/run starts it and drops a queued task file
# whose title is 10 million characters into its workspace, as an outside tool
# would. The window answers a window manager's pings (they wait for the main
# thread) within five seconds the whole time, from the drop until the task has
# reached the agent stand-in and completed; the task stored and the message
# sent to the agent keep the title as the file gave it. Five seconds tell a
# window that answers from one that froze (as it did for over 30 s on such a
# title, and the task never ran) however busy the machine; how far below that
# the window stays is bench_taskfiles' figure.
#   check-long-title.sh <tessaron binary> <ping-window binary> <brimlock stand-in>
set -u
binary=$1
pinger=$2
standin=$3
# shellcheck source=../../support/real-program.sh
source "$(dirname "$0")/../../support/real-program.sh"
real_program_begin tessaron-long-title "$@"

mkdir -p "$root/home/.brimlock/bin" "$root/config" "$root/data" "$root/cache" "$root/standin"
cp "$standin" "$root/home/.brimlock/bin/brimlock"
chmod +x "$root/home/.brimlock/bin/brimlock"
: >"$root/home/.zshrc"
# The dispatch answers at once; the session reports completion at its first check.
cat >"$root/standin/scenario.json" <<JSON
{"agent": {"*": {"text": "Dispatched the worker."}},
 "history": {"*": {"text": "Worker completed successfully."}}}
JSON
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
wid=$(xdotool search --sync --onlyvisible --pid "$pid" 2>/dev/null | head -1)
[[ -n "$wid" ]] || fail "no window appeared"
wait_for 300 logged "start-up finished" || fail "start-up did not finish"
# The first ping may wait for the window's first frames.
"$pinger" "$wid" 2 >/dev/null

length=10000000
id=$(cat /proc/sys/kernel/random/uuid)
python3 - "$tasks/.$id.tmp" "$id" "$length" <<'PY'
import json, sys
path, task_id, length = sys.argv[1], sys.argv[2], int(sys.argv[3])
words = ("Make the long title fit ", "the card and the detail ")
title = "".join(words[i % 2] for i in range(length // 24 + 1))[:length]
with open(path, "w") as f:
    json.dump({"id": task_id, "status": "queued", "input_data": {"title": title},
               "created_at": 1700000000, "updated_at": 1700000100}, f)
PY
mv "$tasks/.$id.tmp" "$tasks/$id.json"

stored() { # column
  python3 -c 'import sqlite3,sys
con = sqlite3.connect("file:" + sys.argv[1] + "?mode=ro", uri=True, timeout=5)
row = con.execute("SELECT " + sys.argv[3] + " FROM tasks WHERE bl_id = ?", (sys.argv[2],)).fetchone()
print("" if row is None else (row[0].decode() if isinstance(row[0], bytes) else row[0]))' \
    "$data/tessaron.sqlite" "$id" "$1" 2>/dev/null
}
completed() { [[ $(stored status) == completed ]]; }
# Pings in slices of two seconds until the task has completed (at most five
# minutes); each slice reports its slowest answer.
worst=0
for _ in $(seq 150); do
  slice=$("$pinger" "$wid" 2 | awk '{print $4}')
  [[ -n "$slice" ]] || fail "the window could not be pinged"
  worst=$(awk -v a="$worst" -v b="$slice" 'BEGIN{print (b > a ? b : a)}')
  awk -v w="$worst" 'BEGIN{exit !(w < 5000)}' || fail "the window did not answer for $worst ms"
  completed && break
done
completed || fail "the task with the long title did not complete: $(stored status)"
echo "ok: the task with a $length-character title completed; the window answered every ping (worst $worst ms)"

python3 - "$data/tessaron.sqlite" "$id" "$length" "$root/standin/invocations.jsonl" <<'PY' || fail "the title was not kept"
import json, sqlite3, sys
database, task_id, length, invocations = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
con = sqlite3.connect("file:" + database + "?mode=ro", uri=True, timeout=5)
data = con.execute("SELECT input_data FROM tasks WHERE bl_id = ?", (task_id,)).fetchone()[0]
title = json.loads(data.decode() if isinstance(data, bytes) else data)["title"]
if len(title) != length:
    sys.exit("stored title has %d characters" % len(title))
dispatched = [json.loads(l) for l in open(invocations)]
dispatched = [e for e in dispatched if e.get("event") == "invocation" and "agent" in e.get("argv", [])[:1]
              and task_id in e["argv"]]
if not dispatched:
    sys.exit("the task never reached the agent")
message = dispatched[0]["argv"][dispatched[0]["argv"].index("--message") + 1]
if title[:1000] not in message:
    sys.exit("the message sent to the agent does not carry the title")
PY
echo "ok: the stored task keeps the whole title and the agent was sent its message"
