#!/usr/bin/env bash
# Runs the real program as root without QTWEBENGINE_DISABLE_SANDBOX on a
# virtual X display and opens the web preview (Ctrl+P): the engine, whose
# sandbox cannot start as root, is never loaded (its helper would end the
# whole program); the preview says why, naming the variable, and the window
# goes on working. Skipped (77) when not run as root.
#   check-preview-as-root.sh <tessaron binary>
set -u
binary=$1
if [[ $(id -u) -ne 0 ]]; then
  echo "skipped: not running as root"
  exit 77
fi
# shellcheck source=../../support/real-program.sh
source "$(dirname "$0")/../../support/real-program.sh"
real_program_begin tessaron-root-preview "$@"

mkdir -p "$root/home" "$root/config" "$root/data" "$root/cache"
export HOME=$root/home XDG_CONFIG_HOME=$root/config XDG_DATA_HOME=$root/data XDG_CACHE_HOME=$root/cache
unset QT_QPA_PLATFORM QTWEBENGINE_DISABLE_SANDBOX QTWEBENGINE_CHROMIUM_FLAGS
export QT_LOGGING_RULES="tessaron.shell.info=true;tessaron.browser.info=true"
"$binary" >"$root/log" 2>&1 &
pid=$!

wid=$(xdotool search --sync --onlyvisible --pid "$pid" 2>/dev/null | head -1)
[[ -n "$wid" ]] || fail "no window appeared"
wait_for 300 logged "start-up finished" || fail "start-up did not finish"
xdotool mousemove 800 500
xdotool windowfocus --sync "$wid" 2>/dev/null || true
sleep 0.3
xdotool key ctrl+p
wait_for 300 logged "no web engine:" || fail "the preview did not report why the engine cannot start"
grep "no web engine:" "$root/log" | grep -q "QTWEBENGINE_DISABLE_SANDBOX=1" \
  || fail "the reason does not name QTWEBENGINE_DISABLE_SANDBOX"
echo "ok: the preview says why: $(grep -o 'no web engine:.*' "$root/log" | head -1)"
sleep 2
kill -0 "$pid" 2>/dev/null || fail "the program ended after the preview was opened"
! grep -q "WebEngineCore" "/proc/$pid/maps" || fail "the web engine was loaded all the same"
! pgrep -P "$pid" -f QtWebEngineProcess >/dev/null || fail "an engine helper process runs"
! grep -q "web engine module loaded" "$root/log" || fail "the web engine module was loaded"
echo "ok: still running, no web engine loaded, no helper process"

# Nothing else is lost: the window still takes its shortcuts.
xdotool key ctrl+b
wait_for 300 logged "sidebar toggled" || fail "the window no longer takes Ctrl+B"
echo "ok: the window still works (Ctrl+B toggled the sidebar)"
xdotool key ctrl+p
sleep 0.5
kill -0 "$pid" 2>/dev/null || fail "the program ended when the preview was hidden"
echo "ok: the preview hides again"
