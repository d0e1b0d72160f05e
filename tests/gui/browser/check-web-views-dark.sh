#!/usr/bin/env bash
# Runs the real program on a virtual X display without a network (every
# address the web engine asks for goes to a closed port) and looks at its two
# web views from their first frame on: the stand-alone getting-started page
# (a client node has no workspace of its own) and a workspace's web preview.
# Neither shows a white page: both stay dark while they load and when the page
# cannot be loaded, which they say in the window's own notice.
#   check-web-views-dark.sh <tessaron binary>
set -u
binary=$1
# shellcheck source=../../support/real-program.sh
source "$(dirname "$0")/../../support/real-program.sh"
real_program_begin tessaron-web-dark "$@"
# Mean brightness (0…1) of a part of the screen: width height x y.
brightness() {
  import -window root -crop "$1x$2+$3+$4" +repage "$root/part.png" 2>/dev/null || { echo 1; return; }
  convert "$root/part.png" -colorspace Gray -format '%[fx:mean]' info:
}
dark() { awk -v b="$1" 'BEGIN{exit !(b < 0.3)}'; }
# Watches a part of the screen until the log says PATTERN (and a little
# longer), failing at the first bright picture.
watch_dark() {
  local what=$1 pattern=$2 b seen=0
  shift 2
  for _ in $(seq 600); do
    b=$(brightness "$@")
    dark "$b" || fail "$what: a bright frame (mean brightness $b)"
    if logged "$pattern"; then
      seen=$((seen + 1))
      ((seen > 10)) && return 0
    fi
  done
  fail "$what: the log never said '$pattern'"
}
start() {
  mkdir -p "$root/$1/home" "$root/$1/config/com.tessaron.app" "$root/$1/data" "$root/$1/cache"
  [[ -n "${2:-}" ]] && printf '%s\n' "$2" >"$root/$1/config/com.tessaron.app/settings.json"
  HOME=$root/$1/home XDG_CONFIG_HOME=$root/$1/config XDG_DATA_HOME=$root/$1/data XDG_CACHE_HOME=$root/$1/cache \
    "$binary" >"$root/log" 2>&1 &
  pid=$!
  wid=$(xdotool search --sync --onlyvisible --pid "$pid" 2>/dev/null | head -1)
  [[ -n "$wid" ]] || fail "no window appeared"
}
stop() { kill "$pid"; wait "$pid" 2>/dev/null; pid=; }

unset QT_QPA_PLATFORM
if [[ $(id -u) -eq 0 ]]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
# No network: the engine reaches every address through a proxy that is not there.
export QTWEBENGINE_CHROMIUM_FLAGS="--proxy-server=127.0.0.1:9"
export QT_LOGGING_RULES="tessaron.shell.info=true;tessaron.browser.info=true;tessaron.agenttools.debug=true"

# A client node without a main node: no workspace, the getting-started page
# with its documentation on the right half of the window (1440x900 at 80,50).
start client '{"tessaron.nodeType.v1": "clientNode"}'
wait_for 300 logged "getting-started page shown" || fail "the getting-started page was not shown"
watch_dark "getting-started documentation" "web page load failed" 600 400 900 200
echo "ok: the getting-started documentation stays dark, and dark when it cannot be loaded"
stop

# A workspace's web preview (Ctrl+P) of a development server that is not
# running, on the right of the window.
start preview ''
wait_for 300 logged "start-up finished" || fail "start-up did not finish"
xdotool mousemove 800 500
xdotool windowfocus --sync "$wid" 2>/dev/null || true
sleep 0.3
xdotool key ctrl+p
watch_dark "web preview" "preview load failed" 300 400 1200 300
echo "ok: the web preview stays dark from its first frame, and when its page cannot be loaded"
