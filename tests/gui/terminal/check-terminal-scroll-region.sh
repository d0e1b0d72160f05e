#!/usr/bin/env bash
# Runs the real program as scripts/run starts it on a virtual X display and
# selects text in the workspace's terminal after a program scrolled a region
# of the screen (ESC[2;Nr ESC[3S, as full-screen programs, pagers and
# progress displays do): a row as wide as the terminal that never wrapped
# comes to lie where a wrapped row was, with the row NEXTROW under it.
#   - a triple click on NEXTROW's row makes PRIMARY that row alone;
#   - a drag from the wide row's start over NEXTROW's row makes PRIMARY the
#     two rows with a line break between them.
#   check-terminal-scroll-region.sh <tessaron binary>
set -u
binary=$1
# shellcheck source=../../support/real-program.sh
source "$(dirname "$0")/../../support/real-program.sh"
real_program_begin tessaron-terminal-scroll-region "$@"
command -v xclip >/dev/null || { echo "FAIL: xclip is missing (scripts/install-deps installs it)"; exit 1; }

unset QT_QPA_PLATFORM TESSARON_LIBGHOSTTY_PATH TESSARON_GHOSTTY_ALLOW_SYSTEM_PATHS
export QT_LOGGING_RULES="tessaron.shell.info=true;tessaron.terminal.info=true;tessaron.terminal.debug=true"
if [[ $(id -u) -eq 0 ]]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
primary_owner=
cleanup() {
  [[ -n "$primary_owner" ]] && kill "$primary_owner" 2>/dev/null
  real_program_cleanup
}
trap cleanup EXIT

problems=0
problem() { echo "FAIL: $*"; problems=$((problems + 1)); }
type_line() { xdotool type --delay 20 -- "$1"; xdotool key Return; }
primary() { xclip -o -selection primary 2>/dev/null; }
primary_is() { [[ "$(primary)" == "$wanted" ]]; }
set_primary() { # text
  [[ -n "$primary_owner" ]] && kill "$primary_owner" 2>/dev/null
  printf '%s' "$1" | xclip -selection primary -quiet >/dev/null 2>&1 &
  primary_owner=$!
  wanted=$1
  wait_for 50 primary_is || fail "the primary selection could not be set for the check"
}
# Width, height and place of the magenta bar on screen.
bar() {
  import -window root "$root/shot.png" 2>/dev/null || return 1
  convert "$root/shot.png" -fuzz 35% -fill "rgb(1,2,3)" -opaque "rgb(255,0,255)" -fuzz 0 -fill black \
    +opaque "rgb(1,2,3)" -fill white -opaque "rgb(1,2,3)" -trim -format '%w %h %X %Y' info: 2>/dev/null | tr -d +
}
bar_shown() { local w h; read -r w h _ < <(bar); [[ -n "$w" && "$w" -ge 20 && "$w" -lt 400 && "$h" -ge 8 ]]; }

start_with_window home
xdotool key ctrl+i
wait_for 150 logged "terminal panel embeddedTerminalPanel at" || fail "Ctrl+I showed no terminal panel"
sleep 1.5 # the shell's first prompt
type_line "echo ready > $root/m0"
wait_for 150 test -s "$root/m0" || { type_line "echo ready > $root/m0"; wait_for 150 test -s "$root/m0"; } \
  || fail "a typed command did not reach the shell"

# Rows 0 to 7: r0, r1, r2, a line that wraps once (3 and 4), r5, a row as
# wide as the terminal, NEXTROW. The region from row 1 to the foot scrolls
# up 3 rows: the wide row comes to row 3, where the wrapped line began, and
# NEXTROW to row 4. The prompt comes back on the last row.
type_line "clear; c=\$(tput cols) l=\$(tput lines); echo \$c > $root/cols; \
printf 'r0\\nr1\\nr2\\n%s\\nr5\\n%sQZEND\\n\\e[45mNEXTROW\\e[0m solo\\n' \
\"\$(printf 'w%.0s' \$(seq \$((c + 5))))\" \"\$(printf 'f%.0s' \$(seq \$((c - 5))))\"; \
printf '\\e[2;%dr\\e[3S\\e[r\\e[%d;1H' \$l \$l"
wait_for 150 test -s "$root/cols" || fail "the rows were not printed"
columns=$(cat "$root/cols")
wide="$(printf 'f%.0s' $(seq $((columns - 5))))QZEND"

set_primary "primary-before"
wait_for 100 bar_shown || fail "NEXTROW was not drawn ($(bar))"
read -r w h bx by < <(bar)
xdotool mousemove "$((bx + w / 2))" "$((by + h / 2))" click --repeat 3 --delay 80 1
wanted="NEXTROW solo"
if wait_for 50 primary_is; then
  echo "ok: a triple click on the row under the wide row made PRIMARY '$wanted'"
else
  problem "a triple click on the row under the wide row made PRIMARY '$(primary)', not '$wanted'"
fi

set_primary "primary-before"
xdotool mousemove "$((bx + 1))" "$((by - h / 2))" mousedown 1
xdotool mousemove "$((bx + w / 2))" "$((by + h / 2))"
xdotool mousemove "$((bx + 3 * w))" "$((by + h / 2))" mouseup 1 # past the row's text
wanted="$wide"$'\n'"NEXTROW solo"
if wait_for 50 primary_is; then
  echo "ok: a drag over the wide row and the next made PRIMARY the two rows"
else
  problem "a drag over the wide row and the next made PRIMARY '$(primary)', not the two rows"
fi

[[ $problems -eq 0 ]] || fail "$problems of 2 rows failed"
