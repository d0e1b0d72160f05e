#!/usr/bin/env bash
# Runs the real program as scripts/run starts it, on a virtual X display, over
# a home with agent workspaces, a configuration and the Brimlock and codexbar
# stand-ins, and opens the five agent-tool pages from the sidebar with the
# mouse: each shows its data, the health page shows the start-up snapshot
# without running the checks again, and the window stays dark.
#   check-agent-tool-pages.sh <tessaron binary> <fixtures folder>
set -u
binary=$1
fixtures=$2
# shellcheck source=../../support/real-program.sh
source "$(dirname "$0")/../../support/real-program.sh"
real_program_begin tessaron-agenttools "$@"
checks_run() { grep -c '"doctor"' "$root/brimlock/invocations.jsonl" 2>/dev/null || echo 0; }
# Other windows of the program (a dialog a click opened).
others() { xdotool search --onlyvisible --pid "$pid" 2>/dev/null | grep -v "^$wid$"; }
window_dark() {
  import -window root "$root/shot.png" 2>/dev/null || return 1
  local b
  b=$(convert "$root/shot.png" -crop 1440x900+80+50 -colorspace Gray -format '%[fx:mean]' info:)
  awk -v b="$b" 'BEGIN{exit !(b < 0.25)}'
}

home=$root/home
mkdir -p "$home/.brimlock/bin" "$home/.brimlock/workspace/memory" "$root/config" "$root/data" "$root/cache" \
  "$root/brimlock" "$root/codexbar"
cp "$fixtures/brimlock/brimlock" "$home/.brimlock/bin/brimlock"
cp "$fixtures/codexbar/codexbar" "$home/.brimlock/bin/codexbar"
chmod +x "$home/.brimlock/bin/brimlock" "$home/.brimlock/bin/codexbar"
printf '# Soul\n' >"$home/.brimlock/workspace/SOUL.md"
printf '# Memory\n' >"$home/.brimlock/workspace/MEMORY.md"
printf '# notes\n' >"$home/.brimlock/workspace/memory/notes.md"
printf '{"gateway": {"port": 18789}, "version": 3}\n' >"$home/.brimlock/brimlock.json"
: >"$home/.zshrc"

unset QT_QPA_PLATFORM TESSARON_LIBGHOSTTY_PATH
if [[ $(id -u) -eq 0 ]]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
export QT_LOGGING_RULES="tessaron.shell.info=true;tessaron.state.debug=true;tessaron.agenttools.debug=true"
HOME=$home XDG_CONFIG_HOME=$root/config XDG_DATA_HOME=$root/data XDG_CACHE_HOME=$root/cache SHELL=/bin/zsh \
  BRIMLOCK_STANDIN_DIR=$root/brimlock CODEXBAR_STANDIN_DIR=$root/codexbar "$binary" >"$root/log" 2>&1 &
pid=$!

wid=$(xdotool search --sync --onlyvisible --pid "$pid" 2>/dev/null | head -1)
[[ -n "$wid" ]] || fail "no window appeared"
wait_for 300 logged "start-up finished" || fail "start-up did not finish"
wait_for 600 logged "health snapshot of .* checks stored" || fail "the start-up health snapshot was not stored"
runs_before=$(checks_run)
xdotool mousemove 800 500
xdotool windowfocus --sync "$wid" 2>/dev/null || true
sleep 0.5

# The sidebar's rows, top to bottom, through the left of the window (80,50
# 1440x900); a dialog a click opens (import, new team) is closed again. Each
# page the program draws (the getting-started page shows a web page) is dark.
pages=("health page shown" "models page shows" "agents page lists" "configuration page shows"
  "getting-started page shown")
all_found() { for p in "${pages[@]}"; do logged "$p" || return 1; done; }
# Two passes: on a busy machine a click can land before the window is ready.
for y in $(seq 100 14 820) $(seq 100 14 820); do
  all_found && break
  before=$(wc -l <"$root/log")
  xdotool mousemove 200 "$y" click 1
  sleep 0.4
  if [[ -n "$(others)" ]]; then
    xdotool key Escape
    wait_for 30 test -z "$(others)"
  fi
  opened=$(tail -n +"$((before + 1))" "$root/log" |
    grep -E -o "health page shown|models page shows|agents page lists|configuration page shows" | head -1)
  if [[ -n "$opened" ]]; then
    sleep 0.3
    window_dark || fail "the window is not dark with the page that logs '$opened'"
  fi
done
# A busy machine may write the last page's line a moment after its click.
wait_for 100 all_found || true
for p in "${pages[@]}"; do logged "$p" || fail "no sidebar row opened the page that logs '$p'"; done
echo "ok: the five agent-tool pages opened from the sidebar, each on the dark window"

logged "health page shown with 2 checks of the snapshot" || fail "the health page did not show the snapshot"
[[ $(checks_run) == "$runs_before" ]] || fail "opening the health page ran the checks again"
echo "ok: the health page showed the snapshot without running the checks"
logged "models page shows 1 provider cards" || fail "the models page did not show the stand-in's provider"
logged "agents page lists 6 files of $home/.brimlock/workspace" || fail "the agents page did not list the files"
logged "configuration page shows the tree of $home/.brimlock/brimlock.json" || fail "the configuration was not shown"
echo "ok: the models, agents and configuration pages showed the home's data"


kill "$pid"
wait "$pid" 2>/dev/null
pid=
