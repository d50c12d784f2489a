"""Ctrl-C in every wait of the module: a child process (interrupt_child.py)
waits in connect() or on a full queue, gets SIGINT, and must raise
KeyboardInterrupt promptly and keep its viewer usable. The delay from the
signal to the exception is printed (the figure; the bound asserted here is
generous: the fault it catches is a wait that ignores signals until its
time-out of 30 s)."""

import os
import signal
import subprocess
import sys
import time

import pytest

from conftest import Server, stop_in_its_tracks, unique_queue

CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "interrupt_child.py")


class Child:
    def __init__(self, *args):
        self.process = subprocess.Popen(
            [sys.executable, CHILD, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True)

    def line(self):
        got = self.process.stdout.readline().strip()
        assert got, "the child ended early: " + self.process.stderr.read()
        return got

    def tell(self):
        self.process.stdin.write("go\n")
        self.process.stdin.flush()

    def interrupt_after_waiting(self, seconds=0.3):
        """Sends SIGINT once the child has waited `seconds`; the delay until
        its KeyboardInterrupt, in seconds."""
        assert self.line() == "waiting"
        time.sleep(seconds)
        sent = time.monotonic()
        self.process.send_signal(signal.SIGINT)
        answer = self.line()
        assert answer.startswith("interrupted "), answer
        return float(answer.split()[1]) - sent

    def finish(self):
        try:
            self.process.wait(timeout=30)
        finally:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()
        assert self.process.returncode == 0, self.process.stderr.read()


def report(what, delay):
    print(f"\nKeyboardInterrupt {delay * 1000:.1f} ms after SIGINT ({what})")


def test_ctrl_c_ends_a_connect_that_waits_for_a_server():
    child = Child("connect", unique_queue("QVX nobody"))
    delay = child.interrupt_after_waiting()
    child.finish()
    report("connect", delay)
    assert delay < 3.0


@pytest.mark.parametrize("wait", ["full", "render"])
def test_ctrl_c_ends_a_wait_on_a_full_queue_or_a_render_and_the_viewer_goes_on(tmp_path, wait):
    # The server is stopped in its tracks (SIGSTOP): the queue of 64 blocks
    # fills, and a render is never drawn.
    s = Server(tmp_path, "--capacity", "64", "--block-size", "256",
               "--image", str(tmp_path / "picture.png"))
    child = Child(wait, s.queue)
    try:
        assert child.line() == "connected"
        stop_in_its_tracks(s.process.pid)
        child.tell()
        try:
            delay = child.interrupt_after_waiting()
        finally:
            os.kill(s.process.pid, signal.SIGCONT)
        child.tell()
        usable = child.line()
        assert usable == ("usable 2" if wait == "full" else "usable 1"), usable
        child.finish()
        # The server took what went (8 messages of the polyline, a build it
        # keeps aside and never ended, or the render waited for), then the
        # red polyline's three and the render.
        traced = s.traced((8 if wait == "full" else 1) + 3 + 1)
        assert traced[-1][0] == "render"
        assert traced[-4][0] == "objBegin", traced
        assert traced[-4][1].get("build") == ("2" if wait == "full" else "1"), traced
        assert traced[-1][1]["objects"] == "1" and traced[-1][1]["points"] == "10"
    finally:
        s.kill()
        if child.process.poll() is None:
            child.process.kill()
    report("a full queue" if wait == "full" else "render(wait=True)", delay)
    assert delay < 3.0
