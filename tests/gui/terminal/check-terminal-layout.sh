#!/usr/bin/env bash
# Runs the real program as scripts/run starts it on a virtual X display, in
# its first window of 1440 x 900, and checks that everything the terminal
# needs stands inside the window without scrolling:
#   - without the terminal library: the command line's input and its Run
#     button (a command typed and run with a click writes its marker file);
#   - beside the web preview: the terminal pane's last row and its resize
#     grip (a bar printed on the last row is drawn, the grip is painted);
#   - expanded over the board: nothing of the board's column titles reads
#     through the panel's tab strip.
#   check-terminal-layout.sh <tessaron binary>
set -u
binary=$1
# shellcheck source=../../support/real-program.sh
source "$(dirname "$0")/../../support/real-program.sh"
real_program_begin tessaron-terminal-layout "$@"

unset QT_QPA_PLATFORM TESSARON_LIBGHOSTTY_PATH TESSARON_GHOSTTY_ALLOW_SYSTEM_PATHS
export QT_LOGGING_RULES="tessaron.shell.info=true;tessaron.terminal.info=true;tessaron.terminal.debug=true"
if [[ $(id -u) -eq 0 ]]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
window_bottom=950 # 50 + 900 on the 1600 x 1000 screen
start() { start_with_window "$1"; } # home folder name
stop() { kill "$pid"; wait "$pid" 2>/dev/null; pid=; }
shot() { import -window root "$root/shot.png" 2>/dev/null; }
# Width, height and place on the screen of the pixels near a colour within a
# part of it ("1 1 …" when there are none).
find_colour() { # r,g,b fuzz% crop (WxH+X+Y)
  convert "$root/shot.png" -crop "$3" -fuzz "$2%" -fill "rgb(1,2,3)" -opaque "rgb($1)" -fuzz 0 -fill black \
    +opaque "rgb(1,2,3)" -fill white -opaque "rgb(1,2,3)" -trim -format '%w %h %X %Y' info: 2>/dev/null
}
# Grey levels of a part of the screen: darkest and brightest.
grey_range() { # crop
  convert "$root/shot.png" -crop "$1" -colorspace Gray -format '%[fx:int(minima*255)] %[fx:int(maxima*255)]' info:
}
placement() { grep "terminal panel $1 at" "$root/log" | tail -1; }
# The shell has the size of the panel's last placement: one pane as wide as
# the panel less its margins and the pane's.
settled() { # panel name
  local panel sent
  panel=$(placement "$1" | sed 's/.* at [0-9]*,[0-9]* \([0-9]*\)x.*/\1/')
  sent=$(grep " sized " "$root/log" | tail -1 | sed 's/.* sized \([0-9]*\) x .*/\1/')
  [[ -n "$panel" && "$sent" == "$((panel - 44))" ]]
}

# ---- the command line, without the terminal library ----
TESSARON_LIBGHOSTTY_PATH=/nonexistent/libghostty.so start fallback
xdotool key ctrl+i
wait_for 100 logged "embedded terminal library not loaded, using the command line" || fail "no fallback"
# The input has the focus: the command is typed there and run by the button.
xdotool type --delay 15 -- "echo ran > $root/fallback-ran"
run_button() { # the accent-blue button below the board
  shot || return 1
  local w h x y
  read -r w h x y < <(find_colour 61,126,255 12 1110x400+411+550)
  [[ -n "$w" && "$w" -ge 20 && "$h" -ge 12 ]] || return 1
  button_x=$((x + w / 2)) button_y=$((y + h / 2))
  ((y + h <= window_bottom))
}
wait_for 100 run_button || fail "no Run button inside the window below the board"
xdotool mousemove "$button_x" "$button_y" click 1
wait_for 150 test -s "$root/fallback-ran" || fail "the Run button at $button_x,$button_y did not run the typed command"
echo "ok: without the library the input and the Run button stand in the window: a typed command ran with a click"
stop

# ---- the terminal beside the web preview ----
: >"$root/log"
start preview
xdotool key ctrl+p
xdotool key ctrl+i
wait_for 150 settled embeddedTerminalPanel || fail "Ctrl+P, Ctrl+I showed no terminal: $(placement embeddedTerminalPanel)"
read -r panel_y panel_h handle_x handle_y < <(placement embeddedTerminalPanel |
  sed 's/.* at [0-9]*,\([0-9]*\) [0-9]*x\([0-9]*\).*resize handle at \([0-9]*\),\([0-9]*\).*/\1 \2 \3 \4/')
[[ -n "$handle_y" ]] || fail "the terminal panel has no resize handle: $(placement embeddedTerminalPanel)"
((panel_y + panel_h <= window_bottom)) ||
  fail "the terminal panel ends at $((panel_y + panel_h)), below the window's edge at $window_bottom"
xdotool type --delay 15 -- "clear; tput cup \$((LINES-1)) 0; printf '\\e[45m%20s\\e[0m' ''; echo ok > $root/last-row"
xdotool key Return
wait_for 150 test -s "$root/last-row" || fail "a typed command did not reach the shell beside the preview"
last_row() {
  shot || return 1
  local w h x y
  read -r w h x y < <(find_colour 255,0,255 35 1110x450+411+500)
  [[ -n "$w" && "$w" -ge 150 ]] && ((y + h <= window_bottom))
}
wait_for 50 last_row || fail "the bar printed on the terminal's last row is not drawn inside the window"
# The grip: a light capsule on the panel's dark ground.
read -r _ grip < <(grey_range "40x4+$((handle_x - 20))+$((handle_y - 2))")
read -r _ ground < <(grey_range "40x2+$((handle_x - 20))+$((handle_y - 9))")
((grip > ground + 20)) || fail "no grip drawn at the resize handle (grey $grip over $ground)"
echo "ok: beside the web preview the terminal's last row and its grip stand in the window"

# ---- expanded over the board ----
button=$(placement embeddedTerminalPanel | sed 's/.*expand button at \([0-9]*\),\([0-9]*\).*/\1 \2/')
# shellcheck disable=SC2086
xdotool mousemove $button click 1
wait_for 100 settled expandedTerminalOverlay || fail "the terminal did not expand: $(placement expandedTerminalOverlay)"
read -r over_x over_y over_w < <(placement expandedTerminalOverlay |
  sed 's/.* at \([0-9]*\),\([0-9]*\) \([0-9]*\)x.*/\1 \2 \3/')
shot
# The tab strip right of the one chip lies over the board's column titles.
read -r darkest brightest < <(grey_range "$((over_w - 160))x10+$((over_x + 140))+$((over_y + 34))")
((brightest - darkest < 3)) ||
  fail "the board shows through the expanded terminal's tab strip (grey $darkest to $brightest)"
echo "ok: expanded, the terminal's ground hides the board beneath it"
