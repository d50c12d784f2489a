"""Point and mesh files read into what the viewer draws: a file's faces as
triangles (quads and polygons split into a fan), its lines as polylines and
its lone points as points, with a scalar per point when it has one.

PLY, OBJ, STL, VTK and VTU (and whatever else it reads) go through meshio
(Debian's python3-meshio); CSV and XYZ through numpy: one point per line,
x y z first (commas in CSV, white space in XYZ), a header line of names
skipped, a fourth column taken as the points' scalars."""

import os

import numpy as np

TEXT_POINTS = {".csv": ",", ".xyz": None, ".txt": None}


class Drawable:
    """A file's contents: points (N, 3) float64; scalars (N,) float64 or None,
    named scalar_name; triangles (M, 3) int64 indices into points; polylines as
    one array of point indices cut by offsets (K + 1,); lone (P,) the indices
    of the points drawn as points."""

    def __init__(self, path, points, scalars=None, scalar_name=None, triangles=None,
                 indices=None, offsets=None, lone=None):
        self.path = path
        self.points = points
        self.scalars = scalars
        self.scalar_name = scalar_name if scalars is not None else None
        self.triangles = (triangles if triangles is not None
                          else np.zeros((0, 3), dtype=np.int64))
        self.indices = indices if indices is not None else np.zeros(0, dtype=np.int64)
        self.offsets = offsets if offsets is not None else np.zeros(1, dtype=np.int64)
        self.lone = lone if lone is not None else np.zeros(0, dtype=np.int64)

    @property
    def polyline_count(self):
        return len(self.offsets) - 1


def _as_xyz(points):
    points = np.asarray(points, dtype=np.float64)
    if points.ndim != 2 or points.shape[1] not in (2, 3):
        raise ValueError(f"points of shape {points.shape}, not (N, 2) or (N, 3)")
    if points.shape[1] == 2:
        points = np.column_stack([points, np.zeros(len(points))])
    return points


def read_text_points(path, delimiter):
    with open(path) as f:
        first = f.readline()
    words = [w.strip() for w in (first.split(delimiter) if delimiter else first.split())]
    try:
        [float(w) for w in words if w]
        skip, names = 0, []
    except ValueError:
        skip, names = 1, words  # a header of names
    table = np.loadtxt(path, delimiter=delimiter, skiprows=skip, ndmin=2, comments="#")
    if table.shape[1] < 3:
        raise ValueError(f"{path}: {table.shape[1]} columns; x y z are needed")
    scalars, name = None, None
    if table.shape[1] > 3:
        scalars = table[:, 3].copy()
        name = names[3] if len(names) > 3 and names[3] else "column 4"
    points = np.ascontiguousarray(table[:, :3])
    return Drawable(path, points, scalars, name, lone=np.arange(len(points), dtype=np.int64))


# meshio's cell types whose vertices run along a line, those that bound a
# face, and how many of a cell's first indices are its corners (the rest
# are mid-edge or mid-face nodes of higher order).
LINE_CELLS = {"line", "line3", "polyline"}
FACE_CELLS = {"triangle", "triangle6", "triangle7", "quad", "quad8", "quad9", "polygon"}
CORNERS = {"triangle6": 3, "triangle7": 3, "quad8": 4, "quad9": 4, "line3": 2}


def _fan(corners):
    """Triangles (0, k, k + 1) over each row of a (C, n) array of corners."""
    n = corners.shape[1]
    if n < 3:
        return np.zeros((0, 3), dtype=np.int64)
    k = np.arange(1, n - 1)
    fans = np.stack([np.repeat(corners[:, :1], n - 2, axis=1), corners[:, k], corners[:, k + 1]],
                    axis=2)
    return fans.reshape(-1, 3)


def _chained(segments):
    """Segments (C, 2) as polylines: a run of segments each starting where the
    one before it ends is one polyline (meshio gives a VTK polyline of n
    points as its n - 1 segments). The point indices in order and each
    polyline's count of points."""
    starts = np.ones(len(segments), dtype=bool)
    starts[1:] = segments[1:, 0] != segments[:-1, 1]
    first = np.flatnonzero(starts)
    runs = np.diff(np.append(first, len(segments)))
    # Each run: its first segment's start, then every segment's end.
    chain = np.empty(len(segments) + len(first), dtype=np.int64)
    at_start = first + np.arange(len(first))
    chain[at_start] = segments[first, 0]
    ends = np.ones(len(chain), dtype=bool)
    ends[at_start] = False
    chain[ends] = segments[:, 1]
    return chain, runs + 1


def _rows(cells):
    """A cell block's cells as 2-D int64 arrays of one size each (a block of
    polygons of mixed sizes comes as a list)."""
    if isinstance(cells, np.ndarray) and cells.ndim == 2:
        return [cells.astype(np.int64)]
    by_size = {}
    for cell in cells:
        cell = np.asarray(cell, dtype=np.int64).reshape(-1)
        by_size.setdefault(len(cell), []).append(cell)
    return [np.array(group) for group in by_size.values()]


def read_mesh(path):
    import meshio  # only `view` needs it

    mesh = meshio.read(path)
    points = _as_xyz(mesh.points)
    triangles, pieces, lengths, lone = [], [], [], []
    any_cells = False
    for block in mesh.cells:
        kind = block.type
        for cells in _rows(block.data):
            if kind == "vertex":
                any_cells = True
                lone.append(cells.reshape(-1))
            elif kind in FACE_CELLS:
                any_cells = True
                triangles.append(_fan(cells[:, :CORNERS.get(kind, cells.shape[1])]))
            elif kind in LINE_CELLS:
                any_cells = True
                cells = cells[:, :CORNERS.get(kind, cells.shape[1])]
                if cells.shape[1] == 2:
                    chain, counts = _chained(cells)
                    pieces.append(chain)
                    lengths.append(counts)
                else:
                    pieces.append(cells.reshape(-1))
                    lengths.append(np.full(len(cells), cells.shape[1], dtype=np.int64))
            # volume cells (tetra, hexahedron, ...) are left out
    if not any_cells:  # a cloud of points
        lone.append(np.arange(len(points), dtype=np.int64))
    counts = np.concatenate(lengths) if lengths else np.zeros(0, dtype=np.int64)
    scalars, name = None, None
    for key, values in mesh.point_data.items():
        values = np.asarray(values)
        if values.ndim == 2 and values.shape[1] == 1:
            values = values[:, 0]
        if values.ndim == 1 and len(values) == len(points) and np.issubdtype(values.dtype,
                                                                              np.number):
            scalars, name = values.astype(np.float64), key
            break
    return Drawable(
        path, points, scalars, name,
        triangles=np.concatenate(triangles) if triangles else None,
        indices=np.concatenate(pieces) if pieces else None,
        offsets=np.concatenate([[0], np.cumsum(counts)]).astype(np.int64),
        lone=np.unique(np.concatenate(lone)) if lone else None)


def read(path):
    """The file's Drawable; ValueError (or meshio's error) for a file it
    cannot take."""
    extension = os.path.splitext(path)[1].lower()
    if extension in TEXT_POINTS:
        return read_text_points(path, TEXT_POINTS[extension])
    return read_mesh(path)


def bounds(drawables):
    """(low, high) corners over every point of the files."""
    points = np.concatenate([d.points for d in drawables if len(d.points)] or [np.zeros((1, 3))])
    return points.min(axis=0), points.max(axis=0)


def scalar_range(drawables):
    """(low, high) over every finite scalar of the files, or None when none
    has any."""
    values = [d.scalars[np.isfinite(d.scalars)] for d in drawables if d.scalars is not None]
    values = [v for v in values if len(v)]
    if not values:
        return None
    return (float(min(v.min() for v in values)), float(max(v.max() for v in values)))
