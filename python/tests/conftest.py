"""Fixtures for the qvx module's tests: a real render server (QVX_TEST_SERVER)
on a queue of the test's own, headless, with a trace to read back."""

import os
import signal
import subprocess
import threading
import time

import pytest

SERVER = os.environ.get("QVX_TEST_SERVER", "QVX.exe")
# Every server the run starts, directly or through qvx.connect, stops once
# this process's main thread has ended: a failed test leaves none running.
os.environ.setdefault("QVX_SERVER_END_WITH_THREAD", str(threading.main_thread().native_id))
_counter = [0]


def unique_queue(base):
    _counter[0] += 1
    return f"{base} {os.getpid()} {_counter[0]}"


def read_trace(path, lines, timeout=20.0):
    """The trace's lines as (command, {key: value}) once it holds `lines`."""
    end = time.monotonic() + timeout
    while True:
        with open(path) as f:
            got = [l.split() for l in f.read().splitlines()]
        if len(got) >= lines or time.monotonic() > end:
            return [(w[0], dict(x.split("=", 1) for x in w[1:] if "=" in x)) for w in got]
        time.sleep(0.01)


class Server:
    def __init__(self, tmp_path, *extra, queue=None):
        self.queue = queue or unique_queue("QVX pytest")
        self.trace = str(tmp_path / "trace.txt")
        self.log = str(tmp_path / "server.log")
        self.process = subprocess.Popen(
            [SERVER, "--queue", self.queue, "--trace", self.trace, "--headless",
             "--no-preview", *extra],
            stdout=subprocess.PIPE, stderr=open(self.log, "w"), text=True)
        ready = self.process.stdout.readline()
        assert ready.startswith("QVX server ready"), ready

    def traced(self, lines):
        return read_trace(self.trace, lines)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=30)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=30)


def stop_in_its_tracks(pid, timeout=20.0):
    """SIGSTOP, then wait until every thread of the process has stopped.

    kill() returns once the signal is pending; a thread that runs on another
    CPU goes on until it notices, which on a loaded machine can be long
    enough for a server to drain a queue's worth of messages. Only once each
    thread's state reads T (stopped) in /proc is the server known to take
    nothing more."""
    os.kill(pid, signal.SIGSTOP)
    end = time.monotonic() + timeout
    while True:
        states = []
        for task in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{task}/stat") as f:
                    states.append(f.read().rsplit(")", 1)[1].split()[0])
            except (FileNotFoundError, ProcessLookupError):
                pass  # a thread that ended meanwhile
        if states and all(state in ("T", "t") for state in states):
            return
        assert time.monotonic() < end, f"the server's threads did not stop: {states}"
        time.sleep(0.001)


@pytest.fixture
def server(tmp_path):
    s = Server(tmp_path)
    yield s
    s.kill()
