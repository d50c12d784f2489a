#!/usr/bin/env python3
"""The world's coastlines on an opaque globe, coloured by latitude on one
scale, with labels on a few cities: the coastlines of Debian's
gmt-gshhg-low (the GSHHG shorelines at low resolution, 12,326 pieces in
bins of 10 degrees) a little above a sphere mesh that hides the far side.

    PYTHONPATH=P/lib/python3/dist-packages python3 globe.py [--queue NAME]
        [--data /usr/share/gmt-gshhg/binned_GSHHS_l.nc]

Each piece of coast is a polyline of its own, all of one call named
"coastlines" on the scale "latitude": one colour range over all of them,
one colour bar titled "latitude". The sphere is the mesh "globe", each
city a label named after it, so that running the script again replaces
them. Reads the data with h5py (Debian's python3-h5py).
Starts the server when none serves the queue. Prints nothing; a failure
raises qvx.Error with the viewer's sentence.
"""

import argparse

import h5py
import numpy as np

import qvx

RADIUS = 10.0
EYE = 60.0  # on +z, looking at the globe's middle
CITIES = [  # name, longitude, latitude
    ("São Paulo", -46.63, -23.55), ("New York", -74.0, 40.71), ("Reykjavík", -21.9, 64.15),
    ("Zürich", 8.54, 47.37), ("Lagos", 3.39, 6.52), ("Москва", 37.62, 55.76),
    ("Cape Town", 18.42, -33.92), ("Tokyo", 139.69, 35.69), ("Sydney", 151.21, -33.87),
]


def coastlines(path):
    """The shoreline pieces of level 1 (land and ocean) as (longitude,
    latitude) arrays in degrees."""
    with h5py.File(path, "r") as f:
        bin_degrees = int(f["Bin_size_in_minutes"][0]) / 60.0
        columns = int(f["N_bins_in_360_longitude_range"][0])
        first_segment = f["Id_of_first_segment_in_a_bin"][:]
        segments_in_bin = f["N_segments_in_a_bin"][:]
        first_point = f["Id_of_first_point_in_a_segment"][:]
        info = f["Embedded_npts_levels_exit_entry_for_a_segment"][:]
        dx = f["Relative_longitude_from_SW_corner_of_bin"][:].astype(np.int64) & 0xFFFF
        dy = f["Relative_latitude_from_SW_corner_of_bin"][:].astype(np.int64) & 0xFFFF
    # Each segment's count of points and level: count << 9 | level << 6 | ...
    counts, levels = info >> 9, (info >> 6) & 7
    scale = bin_degrees / 65535.0
    pieces = []
    for b in range(len(first_segment)):
        lon_sw = (b % columns) * bin_degrees
        lat_sw = 90.0 - (b // columns + 1) * bin_degrees
        for s in range(first_segment[b], first_segment[b] + segments_in_bin[b]):
            if levels[s] != 1 or counts[s] < 2:
                continue
            p = slice(first_point[s], first_point[s] + counts[s])
            pieces.append(np.column_stack([lon_sw + dx[p] * scale, lat_sw + dy[p] * scale]))
    return pieces


TILT = np.radians(25.0)  # the north pole leans this far towards the eye


def on_globe(lon, lat, lift=1.0):
    lon, lat = np.radians(lon), np.radians(lat)
    r = RADIUS * lift
    # Turned so that the camera on +z looks at the Atlantic, north up and
    # leaning towards it.
    x = r * np.cos(lat) * np.sin(lon + 0.5)
    y = r * np.sin(lat)
    z = r * np.cos(lat) * np.cos(lon + 0.5)
    return np.column_stack([x, y * np.cos(TILT) - z * np.sin(TILT),
                            y * np.sin(TILT) + z * np.cos(TILT)])


def sphere(rings=90, sectors=180):
    lat, lon = np.meshgrid(np.linspace(-90, 90, rings + 1), np.linspace(-180, 180, sectors + 1),
                           indexing="ij")
    vertices = on_globe(lon.ravel(), lat.ravel())
    index = np.arange(vertices.shape[0]).reshape(rings + 1, sectors + 1)
    a, b = index[:-1, :-1].ravel(), index[:-1, 1:].ravel()
    c, d = index[1:, 1:].ravel(), index[1:, :-1].ravel()
    return vertices, np.concatenate([np.column_stack([a, b, c]), np.column_stack([a, c, d])])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--queue", default=qvx.DEFAULT_QUEUE)
    parser.add_argument("--data", default="/usr/share/gmt-gshhg/binned_GSHHS_l.nc")
    args = parser.parse_args()

    pieces = coastlines(args.data)
    joined = np.concatenate(pieces)
    offsets = np.concatenate([[0], np.cumsum([len(p) for p in pieces])])
    coasts = on_globe(joined[:, 0], joined[:, 1], lift=1.003)
    latitude = joined[:, 1]

    v = qvx.connect(queue=args.queue, start_server=True, timeout=10.0)
    v.clear()
    v.background((0.02, 0.02, 0.05))
    vertices, faces = sphere()
    v.mesh(vertices, faces, colour=(0.08, 0.16, 0.36), name="globe")
    v.polylines(coasts, offsets, scalars=latitude, width=0.04, name="coastlines",
                scale="latitude", label="latitude")
    for name, lon, lat in CITIES:
        at = on_globe(np.array([lon]), np.array([lat]), lift=1.01)[0]
        v.label(at, name, colour=(1.0, 1.0, 0.85), size_px=17, name=name)
    v.camera(eye=(0, 0, EYE), target=(0, 0, 0), near=5, far=100)
    v.render()


if __name__ == "__main__":
    main()
