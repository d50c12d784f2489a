# window_support.sh: what the window tests share, sourced by each of them
# after it has set `test_name`, `server`, `demo`, `launcher` (empty, or the
# program that runs the others: wine for the Windows build) and the tools it
# needs in `tools`:
#   run PROGRAM ARGS...     runs a program in the foreground
#   start PROGRAM ARGS... & starts one in the background, $! being the
#                           program itself
#   fail TEXT               says why and ends the test with status 1
#   wait_for FILE TEXT SECONDS
#   find_window             sets `window` to the viewer's X window
#   capture FILE            xwd of `window` into FILE
#   expect_clean_stop HOW REASON  the server ends cleanly after HOW
# It makes a work folder and enters it, brings its own Xvfb when there is no
# DISPLAY (and skips the test, status 77, when there is no Xvfb either),
# and on exit stops the server in `server_pid` (window closed, then
# SIGINT, then SIGKILL), the Xvfb, and removes the folder.

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
run() { if [ -n "$launcher" ]; then "$launcher" "$@"; else "$@"; fi; }
# Started by exec, so that $! is the program itself (wine execs into the
# Windows program): a signal from the cleanup then reaches it, not a
# subshell that would leave it serving the queue for every later test.
start() { if [ -n "$launcher" ]; then exec "$launcher" "$@"; else exec "$@"; fi; }

fail() { echo "$test_name: FAILED: $*" >&2; exit 1; }

window=""
for tool in $tools; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup installs it)"
done

work="$(mktemp -d)"
server_pid=""
xvfb_pid=""
# A server left behind would hold the queue's name for every later test:
# it is asked to stop as a user would (its window closed), then by SIGINT
# (Ctrl-C under wine), each given time, before it is killed.
stop_server() {
  local _
  if [ -n "${window:-}" ]; then
    python3 "$here/x_close_window.py" "$window" >/dev/null 2>&1
  fi
  for _ in $(seq 1 100); do
    kill -0 "$server_pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -INT "$server_pid" 2>/dev/null
  for _ in $(seq 1 100); do
    kill -0 "$server_pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$server_pid" 2>/dev/null
}
cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    stop_server
  fi
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work" || fail "no work folder"

# Without a display the test brings its own X server (-displayfd: on a
# free display); without Xvfb it is skipped (status 77, which CTest reports
# as skipped, not passed).
if [ -z "${DISPLAY:-}" ]; then
  if ! command -v Xvfb >/dev/null; then
    echo "$test_name: skipped: no DISPLAY, and no Xvfb to make one"
    exit 77
  fi
  Xvfb -displayfd 3 -screen 0 1600x1200x24 -nolisten tcp 3>display.txt \
    >xvfb.log 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 1 100); do
    [ -s display.txt ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -s display.txt ] || fail "Xvfb did not start: $(cat xvfb.log)"
  export DISPLAY=":$(head -n1 display.txt)"
  echo "$test_name: no display given; Xvfb on $DISPLAY"
fi

# Waits (bounded, generously: a first wine start is slow) until the file
# holds the text.
wait_for() {
  local file="$1" text="$2" seconds="$3"
  for _ in $(seq 1 $((seconds * 10))); do
    grep -qF "$text" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

find_window() {
  window=""
  for _ in $(seq 1 100); do
    window="$(xdotool search --name "QVX viewer" 2>/dev/null | head -n1)"
    [ -n "$window" ] && return 0
    sleep 0.1
  done
  fail "no window named 'QVX viewer'"
}

# Under wine a child window of the client area can come and go while xwd
# walks the tree (BadWindow): another try then succeeds.
capture() {
  local tries=0
  until xwd -id "$window" -silent >"$1" 2>xwd.err; do
    tries=$((tries + 1))
    [ "$tries" -lt 10 ] || fail "xwd of window $window failed: $(cat xwd.err)"
    sleep 0.2
  done
}

# After the server was asked to stop (HOW, for the message), waits up to
# 60 s for it to end and requires a clean stop: exit status 0 and the log
# line "stopped (REASON)".
expect_clean_stop() {
  local how="$1" reason="$2" status="" _
  for _ in $(seq 1 600); do
    if ! kill -0 "$server_pid" 2>/dev/null; then
      wait "$server_pid"
      status=$?
      break
    fi
    sleep 0.1
  done
  [ -n "$status" ] || fail "the server did not stop on $how"
  server_pid=""
  [ "$status" -eq 0 ] || fail "the server exited with $status: $(tail -n 5 server.log)"
  grep -qF "stopped ($reason)" server.log || fail "no clean stop: $(tail -n 3 server.log)"
}
