#!/usr/bin/env bash
# window_overlay_test.sh: what the window draws over the scene and what the
# pointer finds in it, as a user meets them (xdotool on a display; without
# DISPLAY the test starts its own Xvfb): the server started with a
# display, the demo run against it; then
#   1. the pointer over the demonstration's first point shows its label
#      (the window changes around it), and a click there logs the point:
#      object 3 (the last of the three drawn there), index 0, (0, 10, 0);
#   2. H shows the overlay (top-left corner changes, "overlay shown"),
#      once however long the key is held;
#   3. a click on object 1's row hides it, the digit keys 2 and 3 hide the
#      others ("object N hidden"): the ring is gone from the window, and a
#      click where it was finds nothing;
#   4. H hides the overlay; S saves the view ("saved ..." shows at the
#      bottom left): the saved picture holds neither the hidden objects nor
#      the overlay;
#   5. key 2 shows object 2 again and a click at the first point finds it;
#      Esc stops the server cleanly.
#
# usage: window_overlay_test.sh SERVER DEMO [LAUNCHER]
#   LAUNCHER runs the programs (wine for the Windows build).
set -uo pipefail

server="$1"
demo="$2"
launcher="${3:-}"
test_name=window_overlay_test
tools="xdotool xwd xwininfo compare convert python3"
# shellcheck source=window_support.sh
source "$(dirname "${BASH_SOURCE[0]}")/window_support.sh"

width=640
height=480

# The window's picture: its client area, in the bottom-right corner of
# what xwd sees (wine draws a frame of its own where no window manager
# does).
screenshot() {
  capture shot.xwd
  convert shot.xwd -gravity SouthEast -crop "${width}x${height}+0+0" +repage \
    "$1" || fail "cannot read the screenshot"
}
# How many pixels of a region (WxH+X+Y) differ between two pictures by
# more than 8 % in a channel.
differing() {
  convert "$1" -crop "$3" +repage a.png &&
    convert "$2" -crop "$3" +repage b.png &&
    compare -metric AE -fuzz 8% a.png b.png null: 2>&1 >/dev/null | cut -d' ' -f1
}
# How many pixels of a region are not the background (38, 41, 48).
not_background() {
  convert "$1" -crop "$2" +repage -fill black -fuzz 3% +opaque "rgb(38,41,48)" \
    -fill white -opaque "rgb(38,41,48)" -negate -format "%[fx:mean*w*h]" info: |
    cut -d. -f1
}
# Moves the pointer to (x, y) of the client area.
point_at() { xdotool mousemove --window "$window" $((off_x + $1)) $((off_y + $2)); }
click_at() { point_at "$1" "$2"; sleep 0.2; xdotool click 1; }
key() { xdotool key --window "$window" "$1" 2>/dev/null || xdotool key "$1"; }
# The number of lines of the log that hold the text.
count() { grep -cF -- "$1" server.log; }

start "$server" sc --image picture.png --size "${width}x${height}" \
  --pid-file server.pid >server.out 2>server.log &
server_pid=$!
wait_for server.out "QVX server ready" 120 || fail "no server: $(cat server.log)"
run "$demo" >demo.out 2>&1 || fail "demo: $(cat demo.out)"
wait_for server.log "window shows render 1" 60 ||
  fail "the window did not show the render: $(cat server.log)"

find_window
# Where the client area starts inside the X window.
win_w="$(xwininfo -id "$window" | awk '/Width:/ {print $2}')"
win_h="$(xwininfo -id "$window" | awk '/Height:/ {print $2}')"
off_x=$((win_w - width))
off_y=$((win_h - height))
xdotool windowfocus "$window" 2>/dev/null || true
sleep 1

# The demonstration's first point, (0, 10, 0), seen from (0, 0, 60): 10
# units above the middle at depth 60, f * 10 / 60 = 180.4 pixels (f =
# 240 / tan 12.5 degrees).
px=320
py=60

# 1. The label over the first point, and the click's log line.
# The pointer may rest there already (a run before this one): it comes
# from elsewhere, so that the window sees it move.
point_at 600 460
sleep 0.5
screenshot before.png
point_at "$px" "$py"
labelled=0
for _ in $(seq 1 100); do
  screenshot hover.png
  changed="$(differing before.png hover.png 200x120+300+40)"
  if [ "${changed:-0}" -gt 200 ]; then labelled=1; break; fi
  sleep 0.2
done
[ "$labelled" -eq 1 ] || fail "no label at the first point (${changed:-?} pixels changed)"
echo "window_overlay_test: the label over the first point changed $changed pixels"
click_at "$px" "$py"
wait_for server.log "point: object 3, point 0 at (0, 10, 0)" 30 ||
  fail "the click did not log the first point: $(grep 'point:' server.log)"
grep -F "point: object 3" server.log | head -n1

# 2. H shows the overlay. Held down for longer than the display's
# key-repeat delay, it is still one press.
point_at 600 460
xdotool keydown h
sleep 1.5
xdotool keyup h
wait_for server.log "overlay shown" 30 || fail "H did not show the overlay"
sleep 0.5
[ "$(count "overlay shown")" -eq 1 ] && [ "$(count "overlay hidden")" -eq 0 ] ||
  fail "H held down was taken for several presses: $(grep -F overlay server.log)"
shown=0
for _ in $(seq 1 100); do
  screenshot overlay.png
  changed="$(differing before.png overlay.png 200x150+10+10)"
  if [ "${changed:-0}" -gt 1000 ]; then shown=1; break; fi
  sleep 0.2
done
[ "$shown" -eq 1 ] || fail "the overlay does not show (${changed:-?} pixels changed)"

# 3. A click on object 1's row (the first row: under six lines of keys
# and the objects' heading, 15 pixels a line, from 18 down), then keys 2
# and 3, hide all three objects.
click_at 60 $((18 + 7 * 15 + 7))
wait_for server.log "object 1 hidden" 30 ||
  fail "a click on the first row did not hide object 1: $(tail -n 5 server.log)"
point_at 600 460
key 2
key 3
wait_for server.log "object 3 hidden" 30 || fail "keys 2 and 3 did not hide objects 2 and 3"
[ "$(count "object 2 hidden")" -eq 1 ] || fail "key 2 did not hide object 2"
gone=0
for _ in $(seq 1 100); do
  screenshot hidden.png
  # Under the overlay, the ring's lower half and the bars; the triad's
  # corner (bottom right, 100 pixels) left out.
  left="$(not_background hidden.png 540x200+0+280)"
  ring_before="$(not_background before.png 540x200+0+280)"
  if [ "${left:-99999}" -lt 50 ]; then gone=1; break; fi
  sleep 0.2
done
[ "$gone" -eq 1 ] ||
  fail "hidden objects are still drawn: ${left:-?} pixels not background (${ring_before:-?} before)"
echo "window_overlay_test: hidden, the ring's half has $left pixels off the background ($ring_before before)"
# H hides the overlay again (it lies over the first point, and a click on
# the overlay picks nothing).
key h
wait_for server.log "overlay hidden" 30 || fail "H did not hide the overlay"
sleep 0.5
click_at "$px" "$py"
wait_for server.log "point: none within" 30 ||
  fail "a click where hidden objects lie found something: $(grep 'point:' server.log | tail -n1)"

# 4. S saves the view: "saved <path>" at the window's bottom left, and the
# picture holds no overlay and no hidden object.
point_at 600 300
sleep 0.5
screenshot unsaved.png
key s
wait_for server.log "view saved to" 30 || fail "S saved nothing: $(tail -n 3 server.log)"
saved="$(ls qvx-view-*.png 2>/dev/null | head -n1)"
[ -n "$saved" ] || fail "no qvx-view-*.png in the working folder"
noted=0
for _ in $(seq 1 50); do
  screenshot noted.png
  changed="$(differing unsaved.png noted.png 400x60+0+420)"
  if [ "${changed:-0}" -gt 100 ]; then noted=1; break; fi
  sleep 0.2
done
[ "$noted" -eq 1 ] || fail "the window does not say where the view was saved"
in_saved="$(not_background "$saved" 540x380+0+0)"
[ "${in_saved:-99999}" -lt 50 ] ||
  fail "the saved view holds the overlay or hidden objects: $in_saved pixels not background"

# 5. Key 2 shows object 2 again, which a click at the first point finds.
key 2
wait_for server.log "object 2 shown" 30 || fail "key 2 did not show object 2 again"
sleep 0.5
click_at "$px" "$py"
wait_for server.log "point: object 2, point 0 at (0, 10, 0)" 30 ||
  fail "object 2 shown again is not found: $(grep 'point:' server.log | tail -n1)"
key Escape
expect_clean_stop "Esc" "Esc in the window"
echo "window_overlay_test: passed"
