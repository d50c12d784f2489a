#!/usr/bin/python3
"""matplotlib_peer.py: the render server's scenes drawn by matplotlib, the peer
of `scripts/bench server`.

    matplotlib_peer.py SCENE picture [--keep FILE]
    matplotlib_peer.py SCENE segments [--keep FILE]
    matplotlib_peer.py SCENE animation [--steps N]

SCENE is what `qvx_server_bench --dump-scene` wrote (its layout is described
there): the same polylines, colours, picture size and orbit cameras that the
server was sent. Drawn the way our earlier comparisons drew them: Agg, one
LineCollection of all the polylines, 3 pixels wide, antialiased, each
polyline in its record's colour, on the server's background, in a figure of
the server's pixels, seen through the same camera (a perspective look-at,
25 degrees from top to bottom, up +y) projected to pixels with numpy.

segments: the same picture coloured as the server colours it, each
segment by its scalar (the points' y, as the bench sends it in value_1)
through a blue-grey-red map over its polyline's own range: matplotlib's way
to colour along a line is a LineCollection of segments, one colour each.
That is much slower than one colour per polyline; `picture` is the peer of
the targets, `segments` the same picture's cost, for the record.

picture: the scene's first camera; the time from the scene's points (as
the server received them: 3-D, single precision) to the PNG file written:
the projection and the split into polylines (a list of (n, 2) arrays, also
given apart), the figure, the collection and savefig. animation: the orbit's steps, each projected again,
handed to the collection (set_segments) and drawn (canvas.draw); the redraw
rate without a file, and with a PNG written per step as the server does.
Both print the process's peak resident memory (ru_maxrss), interpreter and
scene included, and a `summary:` line for scripts/bench.

Runs one CPU's worth (matplotlib draws on one thread); scripts/bench pins it
to the server's CPUs.
"""

import argparse
import math
import os
import resource
import sys
import tempfile
import time

import numpy as np
import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.collections import LineCollection  # noqa: E402

BACKGROUND = (38 / 255, 41 / 255, 48 / 255)
LINE_PIXELS = 3.0
DPI = 100.0


def read_scene(path):
    """The dump, read part by part (the positions stay single precision)."""
    with open(path, "rb") as f:
        if f.read(8) != b"QVXSCENE":
            sys.exit(f"matplotlib_peer: '{path}' is not a scene dump")
        width, height, orbits, objects = (int(v) for v in np.fromfile(f, "<u4", 4))
        points = int(np.fromfile(f, "<u8", 1)[0])
        lengths = np.fromfile(f, "<u4", objects).astype(np.int64)
        colours = np.fromfile(f, "u1", 3 * objects).reshape(-1, 3) / 100.0
        xyz = np.fromfile(f, "<f4", 3 * points).reshape(-1, 3)
    if len(xyz) != points or lengths.sum() != points:
        sys.exit(f"matplotlib_peer: '{path}' is cut short")
    return width, height, orbits, lengths, colours, xyz


def orbit_camera(step):
    """The bench's orbit_camera(step): eye, target (up +y)."""
    turn = step * 10.0 * math.pi / 180.0
    distance = 450.0
    target = np.array([180.0, 0.0, 0.0])
    eye = np.array([180.0 + distance * math.sin(turn), 0.0, distance * math.cos(turn)])
    return eye, target


def project(xyz, step, width, height):
    """Pixel positions (x right, y down) of the points seen by step's camera."""
    eye, target = orbit_camera(step)
    forward = target - eye
    forward /= np.linalg.norm(forward)
    right = np.cross(forward, [0.0, 1.0, 0.0])
    right /= np.linalg.norm(right)
    up = np.cross(right, forward)
    focal = (height / 2.0) / math.tan(math.radians(12.5))
    rel = xyz.astype(np.float64) - eye
    depth = rel @ forward
    px = width / 2.0 + focal * (rel @ right) / depth
    py = height / 2.0 - focal * (rel @ up) / depth
    return np.column_stack([px, py])


def polylines(pixels, lengths):
    return np.split(pixels, np.cumsum(lengths)[:-1])


def figure(width, height):
    fig = plt.figure(figsize=(width / DPI, height / DPI), dpi=DPI, facecolor=BACKGROUND)
    ax = fig.add_axes([0, 0, 1, 1])
    ax.set_facecolor(BACKGROUND)
    ax.set_xlim(0, width)
    ax.set_ylim(height, 0)
    ax.set_axis_off()
    return fig, ax


def peak_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0  # KiB on Linux


def timed_picture(scene, keep, collection_of, what):
    """Times collection_of(scene) (its projection and collection) and the
    figure saved as a PNG; prints the figures."""
    width, height = scene[0], scene[1]
    out = keep or os.path.join(tempfile.mkdtemp(prefix="qvx-peer-"), "picture.png")
    started = time.perf_counter()
    collection, prepared = collection_of(scene)
    fig, ax = figure(width, height)
    ax.add_collection(collection)
    fig.savefig(out, dpi=DPI, facecolor=BACKGROUND)
    seconds = time.perf_counter() - started
    print(f"matplotlib {matplotlib.__version__}: {what}, {width}x{height}: data to PNG "
          f"{seconds:.3f} s (of which the projection and the collection's data "
          f"{prepared - started:.3f} s); peak {peak_mib():.1f} MiB (ru_maxrss)")
    print(f"summary: picture_s={seconds:.3f} peak_mib={peak_mib():.1f}")
    if not keep:
        os.remove(out)
        os.rmdir(os.path.dirname(out))


def polylines_collection(scene):
    """The polylines, one colour each; and when its data was ready."""
    width, height, _, lengths, colours, xyz = scene
    segments = polylines(project(xyz, 0, width, height), lengths)
    prepared = time.perf_counter()
    return LineCollection(segments, colors=colours, linewidths=LINE_PIXELS * 72.0 / DPI,
                          antialiased=True), prepared


def segments_collection(scene):
    """Each segment coloured by its scalar over its polyline's range."""
    width, height, _, lengths, _, xyz = scene
    pixels = project(xyz, 0, width, height)
    ends = np.cumsum(lengths)
    starts = ends - lengths
    # A segment joins two points of one polyline.
    inside = np.ones(len(pixels) - 1, bool)
    inside[ends[:-1] - 1] = False
    segments = np.stack([pixels[:-1][inside], pixels[1:][inside]], axis=1)
    y = xyz[:, 1].astype(np.float64)
    value = ((y[:-1] + y[1:]) / 2.0)[inside]
    owner = np.repeat(np.arange(len(lengths)), lengths)[:-1][inside]
    low = np.minimum.reduceat(y, starts)[owner]
    high = np.maximum.reduceat(y, starts)[owner]
    span = np.where(high > low, high - low, 1.0)
    scalar = np.where(high > low, (value - low) / span, 0.5)
    prepared = time.perf_counter()
    collection = LineCollection(segments, array=scalar, cmap="coolwarm",
                                linewidths=LINE_PIXELS * 72.0 / DPI, antialiased=True)
    collection.set_clim(0.0, 1.0)
    return collection, prepared


def animation(scene, steps):
    width, height, orbits, lengths, colours, xyz = scene
    steps = steps or orbits
    fig, ax = figure(width, height)
    collection = LineCollection(polylines(project(xyz, 0, width, height), lengths),
                                colors=colours, linewidths=LINE_PIXELS * 72.0 / DPI,
                                antialiased=True)
    ax.add_collection(collection)
    fig.canvas.draw()
    folder = tempfile.mkdtemp(prefix="qvx-peer-frames-")
    drawing = 0.0
    writing = 0.0
    for step in range(1, steps + 1):
        started = time.perf_counter()
        collection.set_segments(polylines(project(xyz, step, width, height), lengths))
        fig.canvas.draw()
        drawn = time.perf_counter()
        fig.canvas.print_png(os.path.join(folder, f"{step:05d}.png"))
        drawing += drawn - started
        writing += time.perf_counter() - drawn
    for name in os.listdir(folder):
        os.remove(os.path.join(folder, name))
    os.rmdir(folder)
    redraw = steps / drawing
    with_png = steps / (drawing + writing)
    print(f"matplotlib {matplotlib.__version__}: animation of {steps} orbit steps, "
          f"{len(xyz)} points: redraw {redraw:.2f} frames/s (project, set_segments, "
          f"canvas.draw), {with_png:.2f} frames/s with a PNG written per step; "
          f"peak {peak_mib():.1f} MiB (ru_maxrss)")
    print(f"summary: fps={redraw:.3f} fps_png={with_png:.3f} peak_mib={peak_mib():.1f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("scene")
    parser.add_argument("mode", choices=["picture", "segments", "animation"])
    parser.add_argument("--keep", help="picture: keep the PNG here")
    parser.add_argument("--steps", type=int, default=0,
                        help="animation: steps (default: the scene's orbit steps)")
    args = parser.parse_args()
    scene = read_scene(args.scene)
    if args.mode == "picture":
        timed_picture(scene, args.keep, polylines_collection,
                      f"{len(scene[3])} polylines, {len(scene[5])} points")
    elif args.mode == "segments":
        timed_picture(scene, args.keep, segments_collection,
                      f"{len(scene[5]) - len(scene[3])} segments coloured by their scalar")
    else:
        animation(scene, args.steps)


if __name__ == "__main__":
    main()
