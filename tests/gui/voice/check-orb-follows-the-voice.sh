#!/usr/bin/env bash
# Dictates into the real program on a virtual X display from a microphone
# whose level keeps changing (a PulseAudio server of its own, fed a tone that
# swells and fades): while it listens, the overlay's orb must move.
#   check-orb-follows-the-voice.sh <tessaron binary>
set -u
binary=$1
# shellcheck source=../../support/real-program.sh
source "$(dirname "$0")/../../support/real-program.sh"
real_program_begin tessaron-orb "$@"
for tool in pulseaudio pacat sox; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/install-deps)"; exit 77; }
done
feeder=
sound=
trap '[[ -n "$feeder" ]] && kill "$feeder" 2>/dev/null; [[ -n "$sound" ]] && kill "$sound" 2>/dev/null; real_program_cleanup' EXIT

mkdir -p "$root/home" "$root/config" "$root/data" "$root/cache" "$root/run"
export HOME=$root/home XDG_CONFIG_HOME=$root/config XDG_DATA_HOME=$root/data XDG_CACHE_HOME=$root/cache
export XDG_RUNTIME_DIR=$root/run PULSE_SERVER=unix:$root/run/pulse-native
chmod 700 "$root/run"
# The sound server: a sink nobody hears, and a microphone that hears it (a
# source of its own: programs do not list a sink's monitor as an input).
cat >"$root/sound.pa" <<PA
load-module module-native-protocol-unix socket=$root/run/pulse-native auth-anonymous=1
load-module module-null-sink sink_name=speaker rate=16000 channels=1
load-module module-remap-source source_name=microphone master=speaker.monitor
set-default-source microphone
PA
pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no -F "$root/sound.pa" >"$root/sound.log" 2>&1 &
sound=$!
wait_for 100 pactl info >/dev/null 2>&1 || { cat "$root/sound.log"; fail "the sound server did not start"; }
# A tone that swells and fades four times a second, played in real time.
sox -q -n -t raw -r 16000 -e signed -b 16 -c 1 - synth 600 sine 330 tremolo 4 90 2>/dev/null \
  | pacat --raw --format=s16le --rate=16000 --channels=1 -d speaker &
feeder=$!

unset QT_QPA_PLATFORM
export QT_LOGGING_RULES="tessaron.shell.info=true"
"$binary" >"$root/log" 2>&1 &
pid=$!
wid=$(xdotool search --sync --onlyvisible --pid "$pid" 2>/dev/null | head -1)
[[ -n "$wid" ]] || fail "no window appeared"
wait_for 300 logged "start-up finished" || fail "start-up did not finish"
xdotool mousemove 800 500
xdotool windowfocus --sync "$wid" 2>/dev/null || true
# The orb sits at the left of the overlay, at the bottom centre of the
# window (1440x900 at 80,50 on the 1600x1000 screen).
shot() { import -window root -crop 140x110+600+830 +repage "$root/orb-$1.png" 2>/dev/null; }
differs() { # pixels that differ between two shots
  compare -metric AE "$root/orb-$1.png" "$root/orb-$2.png" null: 2>&1 | cut -d' ' -f1
}
shot before
xdotool key alt+space
wait_for 100 logged "dictation toggled" || fail "Alt+Space did not start dictation"
overlay_shown() { shot now && (($(differs before now) > 100)); }
wait_for 100 overlay_shown || fail "no overlay appeared (log: $(grep -o 'error alert:.*' "$root/log"))"
logged "error alert:" && fail "dictation did not start"

changed=0
for _ in $(seq 20); do
  shot a
  sleep 0.3
  shot b
  changed=$(differs a b)
  ((changed > 100)) && break
done
((changed > 100)) || fail "the orb stood still while the microphone heard sound ($changed pixels changed in 0.3 s)"
echo "ok: the orb moves while the microphone hears sound ($changed pixels changed in 0.3 s)"
