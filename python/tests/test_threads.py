"""A viewer shared by Python threads: close() from a second thread while the
first sends (it used to kill the interpreter with SIGSEGV) ends the send
with qvx.Error code 1, "the viewer was closed", 100 runs, half of them while
the send waits on a full queue (the server stopped by SIGSTOP) and half
while it sends to a server that takes everything; calls from several
threads arrive whole."""

import os
import signal
import threading
import time

import numpy as np

import qvx
from conftest import Server, stop_in_its_tracks


def ring(n):
    s = np.linspace(0.0, 2.0 * np.pi, n, endpoint=False)
    return np.column_stack([10 * np.cos(s), 10 * np.sin(s), 0.01 * np.arange(n)])


def test_close_from_another_thread_ends_the_send_100_runs(tmp_path):
    s = Server(tmp_path, "--capacity", "64", "--block-size", "256")
    points = ring(64 * 20)
    ended_closed = finished = 0
    try:
        for run in range(100):
            stopped = run % 2 == 0
            v = qvx.connect(queue=s.queue, start_server=False, send_timeout=30.0)
            if stopped:
                stop_in_its_tracks(s.process.pid)
            outcome = {}

            def send():
                try:
                    v.polyline(points)
                    outcome["result"] = "delivered"
                except qvx.Error as e:
                    outcome["result"] = e

            thread = threading.Thread(target=send)
            thread.start()
            end = time.monotonic() + 10
            while v.messages_sent == 0 and time.monotonic() < end:
                time.sleep(0.0005)
            time.sleep((run % 5) * 0.001)
            closing = time.monotonic()
            v.close()
            took = time.monotonic() - closing
            thread.join(timeout=10)
            if stopped:
                os.kill(s.process.pid, signal.SIGCONT)
            assert not thread.is_alive(), f"run {run}: the send still runs 10 s after close()"
            assert took < 2.0, f"run {run}: close() took {took:.3f} s"
            assert not v.is_open
            result = outcome["result"]
            if result == "delivered":
                assert not stopped, f"run {run}: delivered into a stopped server"
                finished += 1
            else:
                assert result.code == 1, (run, result)
                assert "the viewer was closed while the call ran" in str(result), (run, result)
                ended_closed += 1
        print(f"\nclose from another thread, 100 runs: {ended_closed} ended closed, "
              f"{finished} finished first")
        assert ended_closed >= 50
    finally:
        s.kill()


def test_calls_from_several_threads_arrive_whole(server):
    v = qvx.connect(queue=server.queue, start_server=False)
    ids = []
    lock = threading.Lock()

    def draw():
        for _ in range(10):
            i = v.polyline(ring(100))  # a begin, two points records, an end
            with lock:
                ids.append(i)

    threads = [threading.Thread(target=draw) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(ids) == list(range(1, 41))
    t = server.traced(160)
    # Each object's messages follow one another: no other call's between.
    commands = [(c, f.get("build")) for c, f in t]
    for k in range(0, 160, 4):
        assert [c for c, _ in commands[k:k + 4]] == ["objBegin", "objPoints", "objPoints",
                                                     "objEnd"], commands[k:k + 4]
        assert len({i for _, i in commands[k:k + 4]}) == 1, commands[k:k + 4]


def test_cancel_from_another_thread_ends_the_wait_with_code_12_and_the_viewer_goes_on(tmp_path):
    s = Server(tmp_path, "--capacity", "64", "--block-size", "256")
    try:
        v = qvx.connect(queue=s.queue, start_server=False, send_timeout=30.0)
        stop_in_its_tracks(s.process.pid)
        outcome = {}

        def send():
            try:
                v.polyline(ring(64 * 20))
                outcome["result"] = "delivered"
            except qvx.Error as e:
                outcome["result"] = e

        thread = threading.Thread(target=send)
        thread.start()
        time.sleep(0.3)
        v.cancel()
        thread.join(timeout=10)
        os.kill(s.process.pid, signal.SIGCONT)
        assert not thread.is_alive(), "the send still waits 10 s after cancel()"
        error = outcome["result"]
        assert isinstance(error, qvx.Error) and error.code == 12, error
        assert "8 of its 22 messages went" in str(error) and "cancelled" in str(error)
        assert v.is_open
        assert v.polyline(ring(10)) == 2
    finally:
        s.kill()
