#!/usr/bin/env python3
"""Ctrl-C's delay in each wait of the module: SIGINT sent to a child
(python/tests/interrupt_child.py) that waits in connect(), on a full queue,
or in render(wait=True), ROUNDS times each; prints the delay from the signal
to KeyboardInterrupt (both read on CLOCK_MONOTONIC) as median and maximum.

    PYTHONPATH=build/linux/lib/python3/dist-packages \\
      python3 bench/interrupt_bench.py build/linux/bin/QVX.exe [ROUNDS]
"""

import os
import statistics
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python", "tests"))
os.environ["QVX_TEST_SERVER"] = os.path.abspath(sys.argv[1])

import pathlib  # noqa: E402

from test_interrupts import Child  # noqa: E402
from conftest import Server, stop_in_its_tracks, unique_queue  # noqa: E402
import signal  # noqa: E402


def one(wait, folder):
    if wait == "connect":
        child = Child("connect", unique_queue("QVX bench nobody"))
        delay = child.interrupt_after_waiting(0.1)
        child.finish()
        return delay
    s = Server(folder, "--capacity", "64", "--block-size", "256", "--image",
               str(folder / "picture.png"))
    child = Child(wait, s.queue)
    try:
        assert child.line() == "connected"
        stop_in_its_tracks(s.process.pid)
        child.tell()
        try:
            delay = child.interrupt_after_waiting(0.1)
        finally:
            os.kill(s.process.pid, signal.SIGCONT)
        child.tell()
        child.line()
        child.finish()
        return delay
    finally:
        s.kill()


def main():
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    print(f"KeyboardInterrupt after SIGINT, {rounds} rounds each, {os.cpu_count()} CPUs, "
          f"load {os.getloadavg()[0]:.1f}")
    for wait in ("connect", "full", "render"):
        delays = []
        for k in range(rounds):
            with tempfile.TemporaryDirectory() as d:
                delays.append(1000 * one(wait, pathlib.Path(d)))
        print(f"  {wait:8s} median {statistics.median(delays):6.1f} ms   "
              f"max {max(delays):6.1f} ms   (target <= 100 ms)")


if __name__ == "__main__":
    main()
