#!/usr/bin/env python3
"""10^6 points in 10^4 polylines of 100 through qvx's polylines(), against a
server that serves the queue: the scene bench/viewer_bench.cpp sends through
qvx::Viewer, so that the two times compare the module's cost with the
library's.

    bench_polylines.py --queue NAME [--rounds N]

Prints one line per round ("round 1: 1234.5 ms") and the median.
"""

import argparse
import time

import numpy as np

import qvx


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--queue", default=qvx.DEFAULT_QUEUE)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()

    lines, per_line = 10000, 100
    k = np.repeat(np.arange(lines, dtype=np.float64), per_line)
    i = np.tile(np.arange(per_line, dtype=np.float64), lines)
    s = 2.0 * np.pi * i / per_line
    r = 1.0 + k / 1000.0
    points = np.column_stack([r * np.cos(s), r * np.sin(s), k / 100.0])
    offsets = np.arange(0, lines * per_line + 1, per_line)

    v = qvx.connect(queue=args.queue, start_server=False)
    times = []
    for round_ in range(1, args.rounds + 1):
        v.clear()
        start = time.perf_counter()
        v.polylines(points, offsets, scalars=i)
        ms = (time.perf_counter() - start) * 1000.0
        print(f"round {round_}: {ms:.1f} ms")
        times.append(ms)
    print(f"median: {sorted(times)[len(times) // 2]:.1f} ms")


if __name__ == "__main__":
    main()
