#!/usr/bin/env bash
# window_frames_test.sh: the window's light and full frames, as its frame
# log shows them, on a display (scripts/test starts Xvfb; without DISPLAY
# the test starts its own, and without Xvfb it is skipped): the server
# started with --log-frames, the demo run against it; then
#   1. the render's frame is full, and every frame line has its number,
#      milliseconds, points drawn and form;
#   2. a drag with the left button (xdotool) draws light frames, and once
#      the pointer rests, a full one, which the title names;
#   3. G switches the ground grid on (the window's picture changes) and
#      off again (the picture is back), D the depth cue, each a new frame;
#   4. Esc stops the server cleanly.
#
# usage: window_frames_test.sh SERVER DEMO [LAUNCHER]
#   LAUNCHER runs the programs (wine for the Windows build).
set -uo pipefail

server="$1"
demo="$2"
launcher="${3:-}"
test_name=window_frames_test
tools="xdotool xwd compare python3"
# shellcheck source=window_support.sh
source "$(dirname "${BASH_SOURCE[0]}")/window_support.sh"

# The frame lines of the log, without wine's carriage returns.
frames() { tr -d '\r' <server.log | grep '^QVX: frame '; }
frame_count() { frames | wc -l; }
last_form() { frames | tail -n1 | sed 's/.*, //'; }

# Waits (bounded) until the log holds more than N frame lines.
wait_for_frames_past() {
  local n="$1"
  for _ in $(seq 1 300); do
    [ "$(frame_count)" -gt "$n" ] && return 0
    sleep 0.1
  done
  return 1
}

differing() {
  compare -metric AE -fuzz 8% "$1" "$2" null: 2>&1 >/dev/null | cut -d' ' -f1
}
start "$server" sc --log-frames --no-preview --size 640x480 \
  --pid-file server.pid >server.out 2>server.log &
server_pid=$!
wait_for server.out "QVX server ready" 120 || fail "no server: $(cat server.log)"
run "$demo" >demo.out 2>&1 || fail "demo: $(cat demo.out)"
wait_for server.log "window shows render 1" 60 ||
  fail "the window did not show the render: $(cat server.log)"

find_window

# 1. Every frame line reads "frame N: M.m ms, P points, full|light", the
# numbers counting up from 1; the render's frame is full and draws the
# demo's 192 points.
wait_for_frames_past 0 || fail "no frame line: $(cat server.log)"
sleep 0.5
bad="$(frames | grep -Ev '^QVX: frame [0-9]+: [0-9]+\.[0-9] ms, [0-9]+ points, (full|light)$')"
[ -z "$bad" ] || fail "frame lines not in the documented form: $bad"
frames | awk '{ n = $3 + 0; if (n != NR) { print "frame " n " on line " NR; exit 1 } }' ||
  fail "frame numbers do not count up from 1: $(frames)"
frames | grep -q ', 192 points, full$' ||
  fail "no full frame of the demo's 192 points: $(frames)"
[ "$(last_form)" = "full" ] || fail "the window at rest shows a $(last_form) frame"
echo "window_frames_test: at rest: $(frames | tail -n1)"

# 2. A drag: light frames while the pointer moves, then a full one.
before="$(frame_count)"
xdotool mousemove --window "$window" 320 240 mousedown 1
for step in $(seq 1 12); do
  xdotool mousemove --window "$window" $((320 + step * 10)) $((240 + step * 3))
  sleep 0.03
done
xdotool mouseup 1
# Rested: a full frame after a light one, and the last frame full (a slow
# display may deliver the drag's frames after the button is up).
rested=0
for _ in $(seq 1 200); do
  if frames | tail -n +"$((before + 1))" |
    awk '/, light$/ { light = 1 } light && /, full$/ { rested = 1 } END { exit !rested }' &&
    [ "$(last_form)" = "full" ]; then
    rested=1
    break
  fi
  sleep 0.1
done
during="$(frames | tail -n +"$((before + 1))")"
light="$(printf '%s\n' "$during" | grep -c ', light$')"
[ "$light" -ge 1 ] || fail "the drag drew no light frame: $during"
[ "$rested" -eq 1 ] || fail "no full frame after the drag: $during"
# The full frame comes after the light ones, not among them. A full frame
# before the first light one is the window's redraw at rest (the pointer
# entering it, an expose) before the drag turned the view.
printf '%s\n' "$during" |
  awk '/, light$/ { light = 1 } light && /, full$/ { full = 1; next } full && /, light$/ { exit 1 }' ||
  fail "a light frame after the full one though the pointer rested: $during"
echo "window_frames_test: the drag drew $light light frames, then: $(frames | tail -n1)"
title="$(xdotool getwindowname "$window")"
case "$title" in
  *" ms full"*) ;;
  *) fail "the title '$title' does not name the last frame's time and form" ;;
esac

# 3. G and D, each a new frame; G changes the picture and G again gives
# it back.
xdotool windowfocus --sync "$window" 2>/dev/null || xdotool windowfocus "$window"
sleep 0.5
capture plain.xwd
for key in g g d d; do
  before="$(frame_count)"
  xdotool key --window "$window" "$key" 2>/dev/null || xdotool key "$key"
  wait_for_frames_past "$before" || fail "key $key drew no frame: $(frames | tail -n3)"
  sleep 0.3
  capture "after-$key.xwd"
  if [ "$key" = g ] && [ ! -e grid.xwd ]; then
    cp after-g.xwd grid.xwd
    grid_diff="$(differing grid.xwd plain.xwd)"
    [ "$grid_diff" -gt 50 ] || fail "G did not draw the ground grid ($grid_diff pixels changed)"
    echo "window_frames_test: G changed $grid_diff pixels"
  fi
done
back_diff="$(differing after-g.xwd plain.xwd)"
[ "$back_diff" -lt 20 ] || fail "G again did not take the grid away ($back_diff pixels differ)"

# 4. Esc stops the server cleanly.
xdotool key --window "$window" Escape 2>/dev/null || xdotool key Escape
expect_clean_stop "Esc" "Esc in the window"
echo "window_frames_test: passed"
