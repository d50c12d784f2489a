"""The way back from the server, timed: how long render(wait=True) and
snapshot() take beyond the server's drawing, and whether an animation
paced by render(wait=True) loses a frame.

    PYTHONPATH=build/linux/lib/python3/dist-packages \\
        python3 python/bench_status.py build/linux/bin/QVX.exe [--size 1280x960]

"Beyond the drawing" is read on one clock: the server publishes, on its
steady clock (CLOCK_MONOTONIC, as time.monotonic_ns()), when it was done
with a render (drawn_at_ns) and when it had read a picture back
(pictured_at_ns); the client takes the same clock when its call returns.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

# This folder holds the package's sources without its extension; the built
# package (PYTHONPATH) is the one to time.
_here = os.path.dirname(os.path.abspath(__file__))
sys.path = [p for p in sys.path if os.path.abspath(p or ".") != _here]
import qvx  # noqa: E402


def helix(n, phase):
    t = np.linspace(0, 25, n)
    return np.column_stack([10 * np.cos(t + phase), 10 * np.sin(t + phase), 0.1 * t])


def summary(name, values_ms, target_ms):
    values_ms = sorted(values_ms)
    median = statistics.median(values_ms)
    p90 = values_ms[int(0.9 * (len(values_ms) - 1))]
    line = f"{name:<46} median {median:7.3f} ms  p90 {p90:7.3f} ms  max {values_ms[-1]:7.3f} ms"
    if target_ms is not None:
        line += f"  (target <= {target_ms} ms at p90: {'met' if p90 <= target_ms else 'MISSED'})"
    print(line)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    parser.add_argument("--size", default="1280x960")
    parser.add_argument("--rounds", type=int, default=60)
    parser.add_argument("--frames", type=int, default=200)
    parser.add_argument("--points", type=int, default=30000)
    args = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="qvx-bench-status.")
    queue = f"QVX bench status {os.getpid()}"
    image = os.path.join(folder, "scene.png")
    log = open(os.path.join(folder, "server.log"), "w")
    server = subprocess.Popen([args.server, "--queue", queue, "--headless", "--no-preview",
                               "--image", image, "--size", args.size],
                              stdout=subprocess.PIPE, stderr=log, text=True)
    try:
        assert server.stdout.readline().startswith("QVX server ready")
        v = qvx.connect(queue=queue, start_server=False)
        per = args.points // 3
        for k in range(3):
            v.polyline(helix(per, 2.1 * k), scalars=np.arange(per, dtype=np.float64), width=0.1)
        v.camera(eye=(0, -60, 30), target=(0, 0, 1.2), near=10, far=200)
        v.render(wait=True)  # the scene's lists made once

        waits, totals = [], []
        for k in range(args.rounds):
            a = np.radians(k)
            v.camera(eye=(60 * np.sin(a), -60 * np.cos(a), 30), target=(0, 0, 1.2), near=10, far=200)
            start = time.monotonic_ns()
            v.render(wait=True)
            end = time.monotonic_ns()
            drawn = v.status()["drawn_at_ns"]
            waits.append((end - drawn) / 1e6)
            totals.append((end - start) / 1e6)

        snaps, snap_totals = [], []
        for k in range(max(10, args.rounds // 3)):
            start = time.monotonic_ns()
            picture = v.snapshot()
            end = time.monotonic_ns()
            read_back = v.status()["pictured_at_ns"]
            snaps.append((end - read_back) / 1e6)
            snap_totals.append((end - start) / 1e6)
        assert picture.dtype == np.uint8 and picture.ndim == 3

        lost = 0
        start = time.monotonic()
        first = v.status()["renders_received"] + 1
        for k in range(args.frames):
            a = np.radians(360.0 * k / args.frames)
            v.camera(eye=(60 * np.sin(a), -60 * np.cos(a), 30), target=(0, 0, 1.2), near=10, far=200)
            v.render(wait=True)
            status = v.status()
            if status["render_drawn"] != first + k or status["render_written"] != first + k:
                lost += 1
        seconds = time.monotonic() - start

        print(f"server {args.server}, picture {args.size}, {3 * per} points in 3 polylines,"
              f" {os.cpu_count()} CPUs, load {os.getloadavg()[0]:.1f}")
        summary("render(wait=True) beyond the drawing", waits, 1.0)
        summary("render(wait=True) whole (drawing, PNG, file)", totals, None)
        summary(f"snapshot() {picture.shape[1]}x{picture.shape[0]} beyond the read-back",
                snaps, 30.0)
        summary("snapshot() whole", snap_totals, None)
        print(f"animation paced by render(wait=True): {args.frames} frames in {seconds:.2f} s,"
              f" {lost} lost (every frame drawn and written as itself: {'met' if lost == 0 else 'MISSED'})")
        v.close()
    finally:
        server.terminate()
        server.wait(timeout=30)


if __name__ == "__main__":
    main()
