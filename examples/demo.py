#!/usr/bin/env python3
"""The demonstration scene through the qvx module: three helices of 64 points
seen from above as a ring, the first a line coloured by its scalar, the second
yellow arrows of its vector field, the third markers coloured by their own
scalar.

    PYTHONPATH=P/lib/python3/dist-packages python3 demo.py [--queue NAME]

Starts the server when none serves the queue. Prints nothing; a failure
raises qvx.Error with the viewer's sentence.
"""

import argparse

import numpy as np

import qvx


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--queue", default=qvx.DEFAULT_QUEUE)
    args = parser.parse_args()

    i = np.arange(64, dtype=np.float64)
    t, s = i / 10.0, i / 20.0
    helix = np.column_stack([10.0 * np.sin(t), 10.0 * np.cos(t), 0.04 * i])

    v = qvx.connect(queue=args.queue, start_server=True, timeout=10.0)
    v.clear()
    v.polyline(helix, scalars=10.0 * np.sin(s), colour=(0.1, 0.1, 0.1), width=0.02)
    arrows = np.column_stack([12.0 * np.sin(s), 12.0 * np.cos(s), np.zeros_like(s)])
    v.polyline(helix, vectors=arrows, colour=(1.0, 1.0, 0.1), line=False, arrows=True,
               width=0.07)
    v.polyline(helix, scalars=6.0 * np.cos(s), colour=(0.0, 0.4, 0.4), line=False,
               markers=True, width=0.02)
    v.camera(eye=(0, 0, 60), target=(0, 0, 0), near=55, far=64)
    v.render()


if __name__ == "__main__":
    main()
