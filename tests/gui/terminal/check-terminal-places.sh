#!/usr/bin/env bash
# Runs the real program as scripts/run starts it on a virtual X display and
# moves the workspace's terminal between its places the way a user does,
# with keys and clicks. After every move a typed command must write its
# marker file (the keys reach the same shell) and the lines printed before
# must still be on screen, as wide as they were:
#   - expand and collapse, twice;
#   - expanded, the window made small and large again: the lines keep what
#     the narrowest pane showed, not what a layout passed through;
#   - with a fresh home: the getting-started page, the workspace's row, the
#     terminal hidden, the getting-started page and the workspace's row again.
#   check-terminal-places.sh <tessaron binary>
set -u
binary=$1
# shellcheck source=../../support/real-program.sh
source "$(dirname "$0")/../../support/real-program.sh"
real_program_begin tessaron-terminal-places "$@"

unset QT_QPA_PLATFORM TESSARON_LIBGHOSTTY_PATH TESSARON_GHOSTTY_ALLOW_SYSTEM_PATHS
export QT_LOGGING_RULES="tessaron.shell.info=true;tessaron.terminal.info=true;tessaron.terminal.debug=true;tessaron.agenttools.debug=true"
if [[ $(id -u) -eq 0 ]]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
start() { start_with_window "$1"; } # home folder name
stop() { kill "$pid"; wait "$pid" 2>/dev/null; pid=; }
count() { grep -c -- "$1" "$root/log"; }
more_than() { [[ $(count "$1") -gt $2 ]]; } # log line, count before
type_line() { xdotool type --delay 15 -- "$1"; xdotool key Return; }
# A command typed now writes the marker file: the keys reach the shell. It is
# typed a second time when the first gave no file: under a busy machine the
# X server's synthetic keys can lose a character, which a shell that never got
# the keys does not mend.
reaches_shell() { # marker name
  local attempt
  for attempt in 1 2; do
    type_line "echo ok > $root/$1"
    wait_for 150 test -s "$root/$1" && return 0
  done
  fail "$2: a typed command did not reach the shell"
}
# Where a panel's button stands, from its last placement line.
button_of() { # panel name, control ("expand button" or "resize handle")
  grep "terminal panel $1 at" "$root/log" | grep "$2 at" | tail -1 | sed "s/.*$2 at \([0-9]*\),\([0-9]*\).*/\1 \2/"
}
# Width, height and place of the magenta bars on screen ("0 0" when none).
bars() {
  import -window root "$root/shot.png" 2>/dev/null || return 1
  convert "$root/shot.png" -fuzz 35% -fill "rgb(1,2,3)" -opaque "rgb(255,0,255)" -fuzz 0 -fill black \
    +opaque "rgb(1,2,3)" -fill white -opaque "rgb(1,2,3)" -trim -format '%w %h %X %Y' info: 2>/dev/null
}
bars_at_least() { # width in pixels: two bars, one over the other, that wide
  local w h
  read -r w h _ < <(bars)
  [[ -n "$w" && "$w" -ge "$1" && "$h" -ge 40 ]]
}
# The shell's last size sent, in pixels (width).
last_width() { grep " sized " "$root/log" | tail -1 | sed 's/.* sized \([0-9]*\) x .*/\1/'; }
width_is() { test "$(last_width)" "-$1" "$2"; } # comparison (lt, eq), pixels

# ---- expand and collapse ----
start home
xdotool key ctrl+i
wait_for 150 logged "terminal panel embeddedTerminalPanel at .* expand button at" || fail "Ctrl+I showed no terminal panel"
reaches_shell m0 "inline"
type_line "clear; printf '\\e[45m%79s\\e[0m\\n' '' ''"
wait_for 100 bars_at_least 700 || fail "the two bars printed inline were not drawn ($(bars))"
read -r bar_width _ < <(bars)
cell=$(awk -v w="$bar_width" 'BEGIN{print w/79}')
echo "ok: inline, the typed command ran and its two bars show ($bar_width pixels)"

moves=0
for move in expand collapse expand collapse; do
  moves=$((moves + 1))
  if [[ $move == expand ]]; then panel=embeddedTerminalPanel next=expandedTerminalOverlay; else
    panel=expandedTerminalOverlay next=embeddedTerminalPanel; fi
  placed=$(count "terminal panel $next at")
  # shellcheck disable=SC2046
  xdotool mousemove $(button_of "$panel" "expand button") click 1
  wait_for 100 more_than "terminal panel $next at" "$placed" || fail "$move: the button did nothing"
  reaches_shell "m$moves" "after $move $moves"
  wait_for 50 bars_at_least "$((bar_width - 2))" || fail "after $move $moves the bars are gone or cut ($(bars))"
done
echo "ok: expanded and collapsed twice, the same shell took the keys and showed its lines each time"

# ---- expanded, the window small and large again ----
# shellcheck disable=SC2046
xdotool mousemove $(button_of embeddedTerminalPanel "expand button") click 1
wait_for 100 logged "terminal panel expandedTerminalOverlay at" || fail "the terminal did not expand again"
wide=$(last_width)
sent_before=$(count " sized ")
# The terminal's width in the panel: the panel's less its margins and the pane's.
panel_width() { grep "terminal panel expandedTerminalOverlay at" "$root/log" | tail -1 | sed 's/.* at [0-9]*,[0-9]* \([0-9]*\)x.*/\1/'; }
narrow_settled() { local w; w=$(panel_width); [[ $w -lt $((wide + 44)) ]] && width_is eq $((w - 44)); }
xdotool windowsize "$wid" 900 700
wait_for 100 narrow_settled || fail "the small window's pane ($(panel_width)) did not reach the shell ($(last_width))"
narrow=$(last_width)
xdotool windowsize "$wid" 1440 900
wait_for 100 width_is eq "$wide" || fail "the large window did not size the shell back ($(last_width))"
reaches_shell m5 "after the window was small and large again"
# The lines keep what the narrow pane showed: its whole width in cells.
kept=$(awk -v n="$narrow" -v c="$cell" 'BEGIN{k=int(n/c); if (k>79) k=79; print int(k*c) - 2}')
wait_for 50 bars_at_least "$kept" || fail "after the window was small the bars were cut below the ${narrow}-pixel pane ($(bars))"
smallest=$(grep " sized " "$root/log" | tail -n +"$((sent_before + 1))" | sed 's/.* sized \([0-9]*\) x .*/\1/' |
  sort -n | head -1)
[[ "$smallest" -ge "$narrow" ]] || fail "a width of $smallest pixels reached the shell, the narrowest pane was $narrow"
echo "ok: expanded, the window small and large again: the bars kept the narrow pane's $narrow pixels"
stop

# ---- the getting-started page and back ----
: >"$root/log"
start home2
sidebar_click() { # log line the click must add, its count before, y from, y to
  local y
  for y in $(seq "$3" 8 "$4"); do
    xdotool mousemove 180 "$y" click 1
    wait_for 10 more_than "$1" "$2" && return 0
  done
  return 1
}
open_getting_started() {
  sidebar_click "getting-started page shown" "$(count "getting-started page shown")" 250 330 ||
    fail "$1: the sidebar's Getting Started row did not open the page"
}
open_workspace() {
  sidebar_click "workspace page shown for playground" "$(count "workspace page shown for playground")" 700 780 ||
    fail "$1: the sidebar's workspace row did not open the board"
}
open_getting_started "first"
open_workspace "first"
wait_for 100 logged "terminal panel embeddedTerminalPanel at" || fail "the board opened without its terminal"
reaches_shell g0 "the board after the getting-started page"
xdotool key ctrl+i
open_getting_started "second"
open_workspace "second"
reaches_shell g1 "the board after the terminal was hidden and the getting-started page shown"
type_line "clear; printf '\\e[45m%79s\\e[0m\\n' '' ''"
wait_for 100 bars_at_least 700 || fail "the board's terminal shows no output after the round trip ($(bars))"
echo "ok: the getting-started page and back, twice: the board's terminal shows its shell and takes the keys"
