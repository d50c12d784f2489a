#!/usr/bin/env bash
# window_test.sh: the viewer's window as a user meets it, on a display
# (scripts/test starts Xvfb; without DISPLAY the test starts its own): the
# server started with a display, the demo run against it; then
#   1. the window shows the same picture as the server's headless one
#      (xwd of the window against the --image file, within a tolerance);
#   2. a resized window keeps the aspect right: the ring stays round;
#   3. a drag with the left button (xdotool) turns the view: the window's
#      picture changes;
#   4. closing the window (WM_DELETE_WINDOW, as a window manager sends it)
#      stops the server cleanly: exit status 0, "stopped (window closed)",
#      the pid file removed and the queue gone (a new server can create it).
#
# usage: window_test.sh SERVER DEMO [LAUNCHER]
#   LAUNCHER runs the programs (wine for the Windows build).
set -uo pipefail

server="$1"
demo="$2"
launcher="${3:-}"
test_name=window_test
tools="xdotool xwd compare convert python3"
# shellcheck source=window_support.sh
source "$(dirname "${BASH_SOURCE[0]}")/window_support.sh"

# How many pixels of two pictures differ by more than 8 % in a channel.
differing() {
  compare -metric AE -fuzz 8% "$1" "$2" null: 2>&1 >/dev/null | cut -d' ' -f1
}

width=640
height=480
pixels=$((width * height))

start "$server" sc --image picture.png --size "${width}x${height}" \
  --pid-file server.pid >server.out 2>server.log &
server_pid=$!
wait_for server.out "QVX server ready" 120 || fail "no server: $(cat server.log)"
run "$demo" >demo.out 2>&1 || fail "demo: $(cat demo.out)"
wait_for server.log "window shows render 1" 60 ||
  fail "the window did not show the render: $(cat server.log)"
wait_for server.log "image of render 1 written" 60 ||
  fail "no picture: $(cat server.log)"

find_window
title="$(xdotool getwindowname "$window")"
case "$title" in
  *"3 objects, 192 points"*) ;;
  *) fail "the title '$title' does not name the scene's size" ;;
esac

# 1. The window shows what the picture holds. The window may carry a frame
# of its own (wine draws one where no window manager does): the picture is
# looked for in the window's bottom-right corner, where the client area
# ends.
sleep 1
capture first.xwd
convert first.xwd -gravity SouthEast -crop "${width}x${height}+0+0" +repage \
  first.png || fail "cannot read the screenshot"
first_diff="$(differing first.png picture.png)"
echo "window_test: window against the picture: $first_diff of $pixels pixels differ"
[ "$first_diff" -lt $((pixels / 100)) ] ||
  fail "the window does not show the picture ($first_diff pixels differ)"

# 2. Resized to 800x400, the window draws the ring as round as before: the
# box around what is not background (the bars at the right edge left out)
# is as wide as it is tall.
xdotool windowsize "$window" 800 400
resized=0
for _ in $(seq 1 100); do
  capture resized.xwd
  convert resized.xwd -gravity SouthEast -crop 800x400+0+0 +repage \
    -gravity NorthWest -crop 600x400+0+0 +repage -fuzz 6% -trim \
    -format "%w %h" info: >ring.txt 2>/dev/null || true
  read -r ring_w ring_h <ring.txt || true
  # Three quarters of the height, once the new size is drawn.
  if [ -n "${ring_h:-}" ] && [ "$ring_h" -gt 250 ] && [ "$ring_h" -lt 350 ]; then
    resized=1
    break
  fi
  sleep 0.2
done
[ "$resized" -eq 1 ] || fail "the resized window did not show the ring at its new size (box ${ring_w:-?}x${ring_h:-?})"
echo "window_test: resized to 800x400, the ring's box is ${ring_w}x${ring_h}"
[ $((ring_w * 100 / ring_h)) -ge 92 ] && [ $((ring_w * 100 / ring_h)) -le 108 ] ||
  fail "the resized ring is not round: ${ring_w}x${ring_h}"
width=800
height=400
pixels=$((width * height))

# 3. A drag with the left button turns the view.
capture first.xwd
xdotool mousemove --window "$window" 320 240 mousedown 1
for step in 1 2 3 4 5 6 7 8; do
  xdotool mousemove --window "$window" $((320 + step * 12)) $((240 + step * 4))
  sleep 0.05
done
xdotool mouseup 1
turned=0
for _ in $(seq 1 100); do
  capture turned.xwd
  diff_after="$(differing turned.xwd first.xwd)"
  if [ "$diff_after" -gt $((pixels / 50)) ]; then turned=1; break; fi
  sleep 0.2
done
[ "$turned" -eq 1 ] || fail "the drag did not change the view"
echo "window_test: the drag changed $diff_after pixels"

# 4. Closing the window stops the server cleanly.
python3 "$here/x_close_window.py" "$window" || fail "cannot send the close"
expect_clean_stop "the window closing" "window closed"
[ ! -e server.pid ] || fail "the pid file is still there"

# The queue went with it: a new server can create it.
start "$server" sc --headless --no-preview --exit-after-renders 1 >second.out 2>second.log &
server_pid=$!
wait_for second.out "QVX server ready" 120 ||
  fail "a new server could not create the queue: $(cat second.log)"
run "$demo" >/dev/null 2>&1
wait "$server_pid"
status=$?
server_pid=""
[ "$status" -eq 0 ] || fail "the second server exited with $status"
echo "window_test: passed"
