#!/usr/bin/env python3
"""Meshes and point clouds: the server against matplotlib in one run.

    shapes_bench.py SERVER [--rounds N] [--server-cpus 2,3] [--client-cpu 4]

For each case a fresh server (--headless, 1280x960, one render) runs on two
CPUs with llvmpipe on two threads, the client on one more; matplotlib (Agg,
the same picture size) on the client's CPU. Times:
  send      the client's calls, from the first to render() returning
  picture   from render() returning to the picture file's rename
  ours      send + picture: data to PNG
  theirs    matplotlib's data to PNG (figure, the call, savefig)
Cases: a height field of 10^6 triangles (sent and drawn only), height fields
of 10^4 and 10^5 triangles against plot_trisurf, 10^6 points at 2 pixels
against scatter of the same points at the same size. Prints one line per
round and the medians, ours over theirs.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "examples"))
import qvx  # noqa: E402
from surface import height_field  # noqa: E402

WIDTH, HEIGHT = 1280, 960


def serve(server, cpus, image, queue):
    env = dict(os.environ, LP_NUM_THREADS="2")
    return subprocess.Popen(
        ["taskset", "-c", cpus, server, "--queue", queue, "--headless", "--no-preview",
         "--image", image, "--size", f"{WIDTH}x{HEIGHT}", "--exit-after-renders", "1"],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)


def ours(server, cpus, send):
    with tempfile.TemporaryDirectory() as folder:
        image = os.path.join(folder, "p.png")
        queue = f"QVX shapes bench {os.getpid()} {time.monotonic_ns()}"
        process = serve(server, cpus, image, queue)
        try:
            assert process.stdout.readline().startswith("QVX server ready")
            v = qvx.connect(queue=queue, start_server=False)
            start = time.perf_counter()
            send(v)
            v.render()
            sent = time.perf_counter()
            while not os.path.exists(image):
                time.sleep(0.002)
            drawn = time.perf_counter()
            process.wait(timeout=120)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
    return sent - start, drawn - sent


def camera(v):
    v.camera(eye=(0, -30, 24), target=(0, 0, -1), near=5, far=100, up=(0, 0, 1))


def mesh_case(side):
    vertices, faces, z = height_field(side)

    def send(v):
        v.mesh(vertices, faces, scalars=z)
        camera(v)

    def theirs():
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        start = time.perf_counter()
        figure = plt.figure(figsize=(WIDTH / 100, HEIGHT / 100), dpi=100)
        axes = figure.add_subplot(projection="3d")
        axes.plot_trisurf(vertices[:, 0], vertices[:, 1], vertices[:, 2], triangles=faces,
                          cmap="coolwarm", linewidth=0, antialiased=False)
        figure.savefig(os.path.join(tempfile.gettempdir(), f"trisurf-{os.getpid()}.png"))
        plt.close(figure)
        return time.perf_counter() - start
    return f"mesh of {len(faces)} triangles", send, theirs


def cloud_case(n=1_000_000):
    rng = np.random.default_rng(7)
    points = np.column_stack([rng.normal(0, 4, n), rng.normal(0, 3, n), rng.normal(0, 1, n)])

    def send(v):
        v.points(points, colour=(0.9, 0.8, 0.3), size_px=2)
        v.camera(eye=(0, 0, 40), target=(0, 0, 0), near=5, far=100)

    def theirs():
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        start = time.perf_counter()
        figure = plt.figure(figsize=(WIDTH / 100, HEIGHT / 100), dpi=100)
        axes = figure.add_axes((0, 0, 1, 1))
        # 2 pixels across at 100 dpi: 1.44 points, an area of about 2.07.
        axes.scatter(points[:, 0], points[:, 1], s=2.07, c=[(0.9, 0.8, 0.3)], linewidths=0)
        figure.savefig(os.path.join(tempfile.gettempdir(), f"scatter-{os.getpid()}.png"))
        plt.close(figure)
        return time.perf_counter() - start
    return f"{n} points at 2 px", send, theirs


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("server")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--server-cpus", default="2,3")
    parser.add_argument("--client-cpu", default="4")
    args = parser.parse_args()
    os.sched_setaffinity(0, {int(args.client_cpu)})
    print(f"load {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs; server on CPUs "
          f"{args.server_cpus}, client and matplotlib on CPU {args.client_cpu}")
    cases = [(mesh_case(709), False), (mesh_case(72), True), (mesh_case(225), True),
             (cloud_case(), True)]
    for (name, send, theirs), peer in cases:
        rows = []
        for round_ in range(args.rounds):
            s, p = ours(args.server, args.server_cpus, send)
            t = theirs() if peer else float("nan")
            rows.append((s, p, t))
            print(f"{name}, round {round_ + 1}: send {s:.3f} s, picture {p:.3f} s, ours {s + p:.3f} s"
                  + (f", matplotlib {t:.3f} s" if peer else ""), flush=True)
        s, p, t = (statistics.median(r[i] for r in rows) for i in range(3))
        line = f"{name}, median: send {s:.3f} s, picture {p:.3f} s, ours {s + p:.3f} s"
        if peer:
            line += f", matplotlib {t:.3f} s; ours / theirs {(s + p) / t:.3f}, picture / theirs {p / t:.3f}"
        print(line, flush=True)


if __name__ == "__main__":
    main()
