"""Point and mesh files read into what the viewer draws today: points, and
the edges of lines and faces as polylines.

PLY, OBJ, STL, VTK and VTU (and whatever else it reads) go through meshio
(Debian's python3-meshio); CSV and XYZ through numpy: one point per line,
x y z first (commas in CSV, white space in XYZ), a header line of names
skipped, a fourth column taken as the points' scalars."""

import os

import numpy as np

TEXT_POINTS = {".csv": ",", ".xyz": None, ".txt": None}


class Drawable:
    """A file's contents: points (N, 3) float64, scalars (N,) or None, and
    polylines as one array of vertex indices cut by offsets (K + 1,)."""

    def __init__(self, path, points, scalars=None, indices=None, offsets=None):
        self.path = path
        self.points = points
        self.scalars = scalars
        self.indices = indices if indices is not None else np.zeros(0, dtype=np.int64)
        self.offsets = offsets if offsets is not None else np.zeros(1, dtype=np.int64)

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
    try:
        [float(w) for w in (first.split(delimiter) if delimiter else first.split()) if w.strip()]
        skip = 0
    except ValueError:
        skip = 1  # a header of names
    table = np.loadtxt(path, delimiter=delimiter, skiprows=skip, ndmin=2, comments="#")
    if table.shape[1] < 3:
        raise ValueError(f"{path}: {table.shape[1]} columns; x y z are needed")
    scalars = table[:, 3].copy() if table.shape[1] > 3 else None
    return Drawable(path, np.ascontiguousarray(table[:, :3]), scalars)


# meshio's cell types whose vertices run along a line, and those that bound
# a face (drawn as its closed outline).
LINE_CELLS = {"line", "line3", "polyline"}
FACE_CELLS = {"triangle", "triangle6", "quad", "quad8", "quad9", "polygon"}
CORNERS = {"triangle6": 3, "quad8": 4, "quad9": 4, "line3": 2}


def read_mesh(path):
    import meshio  # only `view` needs it

    mesh = meshio.read(path)
    points = _as_xyz(mesh.points)
    pieces, lengths = [], []
    for block in mesh.cells:
        kind = block.type
        if kind not in LINE_CELLS and kind not in FACE_CELLS:
            continue
        cells = block.data
        if isinstance(cells, np.ndarray) and cells.ndim == 2:
            cells = cells[:, :CORNERS.get(kind, cells.shape[1])]
            if kind in FACE_CELLS:
                cells = np.column_stack([cells, cells[:, 0]])  # closed outline
            pieces.append(cells.reshape(-1).astype(np.int64))
            lengths.append(np.full(len(cells), cells.shape[1], dtype=np.int64))
        else:  # polygons of mixed sizes
            for cell in cells:
                cell = np.asarray(cell, dtype=np.int64)
                if kind in FACE_CELLS:
                    cell = np.append(cell, cell[0])
                pieces.append(cell)
                lengths.append(np.array([len(cell)], dtype=np.int64))
    indices = np.concatenate(pieces) if pieces else np.zeros(0, dtype=np.int64)
    counts = np.concatenate(lengths) if lengths else np.zeros(0, dtype=np.int64)
    offsets = np.concatenate([[0], np.cumsum(counts)]).astype(np.int64)
    scalars = None
    for values in mesh.point_data.values():
        values = np.asarray(values)
        if values.ndim == 1 and len(values) == len(points):
            scalars = values.astype(np.float64)
            break
    return Drawable(path, points, scalars, indices, offsets)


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
