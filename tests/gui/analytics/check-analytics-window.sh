#!/usr/bin/env bash
# Runs the real program as scripts/run starts it on a virtual X display, with
# a home of its own, gives its first workspace a task log, clicks the sidebar's
# "Analytics" row and checks that the page counted the log's runs and drew its
# chart (the log line of the published refresh, and the green of the bars).
#   check-analytics-window.sh <tessaron binary>
set -u
binary=$1
# shellcheck source=../../support/real-program.sh
source "$(dirname "$0")/../../support/real-program.sh"
real_program_begin tessaron-analytics "$@"

mkdir -p "$root/home" "$root/config" "$root/data" "$root/cache"
export HOME=$root/home XDG_CONFIG_HOME=$root/config XDG_DATA_HOME=$root/data XDG_CACHE_HOME=$root/cache
unset QT_QPA_PLATFORM
export QT_LOGGING_RULES="tessaron.shell.info=true;tessaron.analytics.info=true"
if [[ $(id -u) -eq 0 ]]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
"$binary" >"$root/log" 2>&1 &
pid=$!

wid=$(xdotool search --sync --onlyvisible --pid "$pid" 2>/dev/null | head -1)
[[ -n "$wid" ]] || fail "no window appeared"
wait_for 300 logged "start-up finished" || fail "start-up did not finish"

# The workspace a first start makes, and a log of two runs of one of its
# tasks (one failed, one completed), written as the application writes them.
data=$XDG_DATA_HOME/com.tessaron.app
wait_for 100 test -s "$data/imported-projects.json" || fail "no workspace was made at the first start"
workspace=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[0]["projectID"].lower())' \
  "$data/imported-projects.json") || fail "no workspace id in imported-projects.json"
mkdir -p "$data/task-logs/$workspace"
now=$(date -u +%s)
stamp() { date -u -d "@$(( now - $1 ))" +%Y-%m-%dT%H:%M:%SZ; }
{
  printf '{"eventType":"taskWorkerSpawned","status":"inProgress","ts":"%s"}\n' "$(stamp 1500)"
  printf '{"eventType":"workerTaskFailed","status":"failed","ts":"%s"}\n' "$(stamp 1200)"
  printf '{"eventType":"workerTaskCompleted","status":"completed","ts":"%s"}\n' "$(stamp 600)"
} >"$data/task-logs/$workspace/0f6c2a1e-5b7d-4c1a-9e2f-3d4b5a6c7d8e.jsonl"

# The sidebar's "Analytics" row (the last of the widget rows; the window is
# 1440x900 at 80,50).
xdotool mousemove 800 500
xdotool windowfocus --sync "$wid" 2>/dev/null || true
sleep 0.3
xdotool mousemove 200 487 click 1
wait_for 100 logged "refresh published" || fail "the Analytics row showed no analytics page"
line=$(grep "refresh published" "$root/log" | tail -1)
[[ "$line" == *"1 known tasks, past day done 1 failed 1, 146 chart points"* ]] \
  || fail "the page did not count the log's runs: $line"
echo "ok: the Analytics row shows the page, which counts the log's runs ($line)"

# The chart draws the completed run's bar in the series green, once it has
# painted. (The two legends' dots are green too, but far fewer pixels.)
# Green pixels: g > 0.3, g > r + 0.15 and g > b + 0.1, counted with channel
# operations (g - r, g, g - b, each over its bound), not a per-pixel
# expression, which takes minutes on a busy machine.
green=
green_bar_drawn() {
  import -window root "$root/shot.png" 2>/dev/null || return 1
  green=$(convert "$root/shot.png" -crop 1100x850+420+100 +repage -alpha off -color-matrix "-1 1 0  0 1 0  0 1 -1" \
    -channel R -threshold 15% -channel G -threshold 30% -channel B -threshold 10% +channel \
    -separate -evaluate-sequence min -format '%[fx:mean*w*h]' info: 2>/dev/null | cut -d. -f1)
  [[ -n "$green" && "$green" -gt 600 ]]
}
wait_for 100 green_bar_drawn || fail "no green bar in the chart ($green pixels)"
echo "ok: the chart shows the completed run's bar ($green green pixels)"
