#!/usr/bin/env bash
# Runs the real program as scripts/run starts it on a virtual X display of
# 1440x900 with no notification service, and goes through a first session:
# every page of the sidebar (Analytics last), the web preview, two tasks the
# agent tool's stand-in completes. The window keeps its 1296x810 on every page,
# and the session's output holds the program's own lines only: nothing of the
# web engine's start-up report or its OpenGL set-up, and the refused
# completion notification said once.
#   check-window-at-1440.sh <tessaron binary> <brimlock stand-in>
set -u
binary=$1
standin=$2
export REAL_PROGRAM_SCREEN=1440x900x24
# shellcheck source=../../support/real-program.sh
source "$(dirname "$0")/../../support/real-program.sh"
real_program_begin tessaron-window-1440 "$@"

mkdir -p "$root/home/.brimlock/bin" "$root/home/.brimlock/workspace" "$root/config" "$root/data" "$root/cache" \
  "$root/standin"
install_standin "$root/home" "$standin"
echo '{"agent": {"*": {"text": "Task completed successfully."}}}' >"$root/standin/scenario.json"
export HOME=$root/home XDG_CONFIG_HOME=$root/config XDG_DATA_HOME=$root/data XDG_CACHE_HOME=$root/cache
export BRIMLOCK_STANDIN_DIR=$root/standin SHELL=/bin/zsh
unset QT_QPA_PLATFORM
export QT_LOGGING_RULES="tessaron.shell.info=true;tessaron.analytics.info=true;tessaron.browser.info=true"
if [[ $(id -u) -eq 0 ]]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
"$binary" >"$root/log" 2>&1 &
pid=$!

wid=$(xdotool search --sync --onlyvisible --pid "$pid" 2>/dev/null | head -1)
[[ -n "$wid" ]] || fail "no window appeared"
data=$XDG_DATA_HOME/com.tessaron.app
tasks=$data/workspaces/playground/.brimlock/tasks
wait_for 300 test -d "$tasks" || fail "no first workspace at $tasks"
geometry() { xdotool getwindowgeometry "$wid" | sed -n 's/.*Geometry: //p'; }
sized() { [[ $(geometry) == 1296x810 ]]; }
wait_for 300 sized || fail "the window is $(geometry), not 90% of the screen"
echo "ok: the window is 1296x810 on the 1440x900 screen"

# The pages of the sidebar's widget rows, from the top (at 1440x900 the rows
# stand 33 pixels apart from Getting Started at y 283); Analytics last.
xdotool windowfocus --sync "$wid" 2>/dev/null || true
pages_shown() { grep -c "page shown:" "$root/log"; }
y=283
n=0
for page in "Getting Started" Health Settings Models Agents "Brimlock Config" Analytics; do
  xdotool mousemove 200 "$y" click 1
  n=$((n + 1))
  wait_for 100 at_least "$n" pages_shown || fail "the $page row showed no page"
  [[ $(geometry) == 1296x810 ]] || fail "the $page page changed the window to $(geometry)"
  y=$((y + 33))
done
# Analytics, drawn with what its refresh found.
wait_for 100 logged "refresh published" || fail "the analytics page did not refresh"
wait_for 20 sized
[[ $(geometry) == 1296x810 ]] || fail "the Analytics page changed the window to $(geometry)"
echo "ok: no page of the sidebar changed the window's size"

# Back to the workspace; its web preview (the engine starts), and two tasks
# the stand-in completes.
xdotool mousemove 200 732 click 1
wait_for 100 logged "workspace page shown for playground" || fail "the workspace row showed no board"
# The header's "Show Browser" (the board's terminal may hold the keyboard).
xdotool mousemove 972 114 click 1
wait_for 300 logged "web engine module loaded" || fail "the web preview did not load the web engine"
wait_for 300 logged "preview load" || fail "the web preview did not try its page"
for n in 1 2; do
  id=$(cat /proc/sys/kernel/random/uuid)
  cat >"$tasks/.$id.tmp" <<JSON
{"id": "$id", "status": "queued", "input_data": {"title": "Task $n"}, "created_at": 1700000000, "updated_at": 1700000100}
JSON
  mv "$tasks/.$id.tmp" "$tasks/$id.json"
done
completed() { tasks_with_status "$data/tessaron.sqlite" completed; }
wait_for 600 at_least 2 completed || fail "the two tasks did not complete"
wait_for 100 logged "Error posting notification" || fail "the refused notification was not said"
# One more, so a refusal said per task would show twice.
id=$(cat /proc/sys/kernel/random/uuid)
cat >"$tasks/.$id.tmp" <<JSON
{"id": "$id", "status": "queued", "input_data": {"title": "Task 3"}, "created_at": 1700000000, "updated_at": 1700000200}
JSON
mv "$tasks/.$id.tmp" "$tasks/$id.json"
wait_for 600 at_least 3 completed || fail "the third task did not complete"
kill "$pid"
wait "$pid" 2>/dev/null
pid=

for junk in "AA_ShareOpenGLContexts" "initialized from a plugin" "GL Type:" "Init Parameters:" "browser-subprocess-path" \
  "Sandboxing disabled" "Unexpected null receiver"; do
  if grep -q -- "$junk" "$root/log"; then fail "the session printed the engine's or Qt's \"$junk\""; fi
done
[[ $(grep -c "Error posting notification" "$root/log") == 1 ]] \
  || fail "the refused notification was said $(grep -c "Error posting notification" "$root/log") times"
echo "ok: the session's output has the program's own lines only, the refused notification said once"
