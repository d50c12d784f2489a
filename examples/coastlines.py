#!/usr/bin/env python3
"""The world's coastlines on a globe, from the data set that gnuplot's examples
ship (Debian's gnuplot-doc: world.dat, coastlines as longitude and latitude,
one line per point, a blank line between coastlines; world.cor, sites as
longitude and latitude): the coastlines as polylines in one call, coloured
by latitude on one scale (scale="latitude": one range over all of them,
one colour bar titled by label=), the sites as yellow markers, the far
half of the globe cut away by the far plane.

    PYTHONPATH=P/lib/python3/dist-packages python3 coastlines.py [--queue NAME]
        [--data /usr/share/doc/gnuplot/examples]

Prints nothing; a failure raises qvx.Error with the viewer's sentence.
"""

import argparse
import os

import numpy as np

import qvx

RADIUS = 10.0


def read_lines_of_points(path):
    """The file's runs of 'longitude latitude' lines, as arrays (n, 2)."""
    runs, run = [], []
    with open(path) as f:
        for line in f:
            words = line.split("#", 1)[0].split()
            if len(words) < 2:
                if run and not line.strip():
                    runs.append(np.array(run))
                    run = []
                continue
            run.append((float(words[0]), float(words[1])))
    if run:
        runs.append(np.array(run))
    return runs


def on_globe(lon_lat, lift=1.0):
    lon, lat = np.radians(lon_lat[:, 0]), np.radians(lon_lat[:, 1])
    r = RADIUS * lift
    # The globe turned so that the camera on +z looks at the Atlantic, north up.
    return np.column_stack([r * np.cos(lat) * np.sin(lon + 0.9),
                            r * np.sin(lat),
                            r * np.cos(lat) * np.cos(lon + 0.9)])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--queue", default=qvx.DEFAULT_QUEUE)
    parser.add_argument("--data", default="/usr/share/doc/gnuplot/examples")
    args = parser.parse_args()

    coasts = read_lines_of_points(os.path.join(args.data, "world.dat"))
    sites = np.concatenate(read_lines_of_points(os.path.join(args.data, "world.cor")))
    points = np.concatenate([on_globe(c) for c in coasts])
    offsets = np.concatenate([[0], np.cumsum([len(c) for c in coasts])])

    v = qvx.connect(queue=args.queue, start_server=True, timeout=10.0)
    v.clear()
    v.background((0.02, 0.05, 0.15))
    latitude = np.concatenate([c[:, 1] for c in coasts])
    v.polylines(points, offsets, scalars=latitude, width=0.05, name="coastlines",
                scale="latitude", label="latitude")
    v.points(on_globe(sites, lift=1.01), colour=(1.0, 0.9, 0.0), size=0.25, name="sites")
    # far at the globe's middle: only the near half is drawn.
    v.camera(eye=(0, 0, 60), target=(0, 0, 0), near=40, far=60)
    v.render()


if __name__ == "__main__":
    main()
