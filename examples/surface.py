#!/usr/bin/env python3
"""A height field of a million triangles coloured by its height through the
qvx module: 710 x 710 vertices over a square 20 wide, two triangles a cell
(1,005,362 in all), seen from above at a slant.

    PYTHONPATH=P/lib/python3/dist-packages python3 surface.py [--queue NAME]

Starts the server when none serves the queue. Prints nothing; a failure
raises qvx.Error with the viewer's sentence.
"""

import argparse

import numpy as np

import qvx

SIDE = 710  # vertices along each side


def height_field(side=SIDE):
    """Vertices (side^2, 3), faces (2 (side - 1)^2, 3) and each vertex's height."""
    x, y = np.meshgrid(np.linspace(-10, 10, side), np.linspace(-10, 10, side))
    r = np.hypot(x, y)
    z = 2.5 * np.exp(-r * r / 40.0) * np.cos(1.2 * r) + 0.6 * np.sin(x / 2.0) * np.cos(y / 3.0)
    vertices = np.column_stack([x.ravel(), y.ravel(), z.ravel()])
    index = np.arange(side * side).reshape(side, side)
    a, b = index[:-1, :-1].ravel(), index[:-1, 1:].ravel()
    c, d = index[1:, 1:].ravel(), index[1:, :-1].ravel()
    faces = np.concatenate([np.column_stack([a, b, c]), np.column_stack([a, c, d])])
    return vertices, faces, z.ravel()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--queue", default=qvx.DEFAULT_QUEUE)
    args = parser.parse_args()

    vertices, faces, height = height_field()
    v = qvx.connect(queue=args.queue, start_server=True, timeout=10.0)
    v.clear()
    v.mesh(vertices, faces, scalars=height)
    v.camera(eye=(0, -30, 24), target=(0, 0, -1), near=5, far=100, up=(0, 0, 1))
    v.render()


if __name__ == "__main__":
    main()
