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
# shellcheck source=../../support/terminal-window.sh
source "$(dirname "$0")/../../support/terminal-window.sh"
terminal_check_environment
open_terminal_panel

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
wait_for 100 bar_shown 20 || fail "NEXTROW was not drawn ($(bar))"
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
