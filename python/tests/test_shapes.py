"""Meshes, labels and markers in pixels through the qvx module against the
real server: what each call sends (its trace), what it refuses before
sending, and pictures checked by their pixels: a lit sphere hides what
lies behind it, a wireframe shows its edges, a label shows beside its
point and not behind the sphere, 2-pixel markers stay small."""

import subprocess

import numpy as np
import pytest

import qvx
from conftest import Server

W, H = 320, 240


def connect(server):
    return qvx.connect(queue=server.queue, start_server=False)


def sphere(radius=5.0, rings=24, sectors=48):
    theta, phi = np.meshgrid(np.linspace(0, np.pi, rings + 1),
                             np.linspace(0, 2 * np.pi, sectors + 1), indexing="ij")
    vertices = np.column_stack([(radius * np.sin(theta) * np.cos(phi)).ravel(),
                                (radius * np.cos(theta)).ravel(),
                                (radius * np.sin(theta) * np.sin(phi)).ravel()])
    faces = []
    for r in range(rings):
        for s in range(sectors):
            a, b = r * (sectors + 1) + s, (r + 1) * (sectors + 1) + s
            faces += [(a, b, b + 1), (a, b + 1, a + 1)]
    return vertices, np.array(faces, dtype=np.int32)


def grid(n, half=4.0):
    x, y = np.meshgrid(np.linspace(-half, half, n + 1), np.linspace(-half, half, n + 1))
    vertices = np.column_stack([x.ravel(), y.ravel(), np.zeros(x.size)])
    faces = []
    for j in range(n):
        for i in range(n):
            v = j * (n + 1) + i
            faces += [(v, v + 1, v + n + 2), (v, v + n + 2, v + n + 1)]
    return vertices, np.array(faces, dtype=np.int64)


def circle(radius, z, n=128):
    s = np.linspace(0, 2 * np.pi, n + 1)
    return np.column_stack([radius * np.cos(s), radius * np.sin(s), np.full(n + 1, z)])


def picture(tmp_path, draw):
    """Runs draw(viewer) against a headless server that writes one picture."""
    image = str(tmp_path / "shape.png")
    server = Server(tmp_path, "--image", image, "--size", f"{W}x{H}", "--exit-after-renders", "1")
    try:
        v = connect(server)
        v.camera(eye=(0, 0, 40), target=(0, 0, 0), near=10, far=100)
        draw(v)
        v.render()
        assert server.process.wait(timeout=60) == 0
    finally:
        server.kill()
    raw = subprocess.run(["convert", "png:" + image, "-depth", "8", "rgb:-"],
                         check=True, capture_output=True).stdout
    return np.frombuffer(raw, dtype=np.uint8).reshape(H, W, 3).astype(int)


def test_a_mesh_and_a_label_go_as_owned_builds(server):
    v = connect(server)
    vertices, faces = grid(12)  # 169 vertices, 288 triangles
    v.mesh(vertices, faces, scalars=vertices[:, 0], range=(-4, 4), wireframe=True,
           name="ground", cmap="viridis")
    v.label((1, 2, 3), "Zürich", color=(1, 1, 0), size_px=20, name="city")
    t = server.traced(11)
    assert [c for c, _ in t] == ["objBegin", "objPoints", "objPoints", "objPoints", "objFaces",
                        "objFaces", "objEnd", "objBegin", "objPoints", "objText", "objEnd"]
    begin = t[0][1]
    assert begin["kind"] == "9" and begin["name"] == "ground" and begin["items"] == "288"
    assert begin["draw"] == "1" and begin["reading"] == "1" and begin["map"] == "1"
    assert begin["range"] == "1" and begin["low_high"] == "-4,4"
    assert [f["face_count"] for _, f in t[4:6]] == ["149", "139"]
    assert t[6][1]["item_total"] == "288" and t[6][1]["points"] == "169"
    label = t[7][1]
    assert label["kind"] == "10" and label["name"] == "city" and label["size_px"] == "20"
    assert label["colour"] == "1,1,0"
    assert t[9][1]["text_bytes"] == str(len("Zürich".encode()))
    assert all(f["result"] == "ok" for _, f in t)


@pytest.mark.parametrize("call, phrase", [
    (lambda v: v.mesh(np.zeros((3, 3)), np.array([[0, 1, 2.0]])), "faces must be whole numbers"),
    (lambda v: v.mesh(np.zeros((3, 3)), np.array([[0, 1, 3]])), "face 0 names vertex 3"),
    (lambda v: v.mesh(np.zeros((3, 3)), np.array([[0, -1, 2]])), "names vertex -1"),
    (lambda v: v.mesh(np.zeros((3, 3)), np.array([[0, 1]])), "shape (M, 3), not (1, 2)"),
    (lambda v: v.mesh(np.zeros((3, 3)), np.array([[True, False, True]])), "whole numbers"),
    (lambda v: v.mesh(np.zeros((3, 3)), [["a", "b", "c"]]), "whole numbers"),
    (lambda v: v.mesh(np.zeros((3, 2)), [[0, 1, 2]]), "shape (N, 3), not (3, 2)"),
    (lambda v: v.mesh(np.zeros((3, 3)), [[0, 1, 2]], scalars=np.ones(2)), "2 scalars for 3"),
    (lambda v: v.mesh(np.zeros((3, 3)), [[0, 1, 2]], colours=np.full((3, 3), 2.0)),
     "outside 0 to 1"),
    (lambda v: v.mesh(np.zeros((3, 3)), [[0, 1, 2]], scalars=np.ones(3), range=(2, 1)),
     "low below high"),
    (lambda v: v.mesh(np.zeros((3, 3)), [[0, 1, 2]], range=(1, 1)), "lo below hi"),
    (lambda v: v.mesh(np.zeros((3, 3)), [[0, 1, 2]], colour=(1, 0, 0), color=(0, 1, 0)),
     "not both"),
    (lambda v: v.mesh(np.zeros((3, 3)), [[0, 1, 2]], name="n" * 128), "at most 127 bytes"),
    (lambda v: v.mesh(np.zeros((3, 3)), [[0, 1, 2]], name="#1"), "may not begin with '#'"),
    (lambda v: v.mesh(np.zeros((3, 3)), [[0, 1, 2]], name=7), "name must be a str"),
    (lambda v: v.mesh(np.zeros((3, 3)), [[0, 1, 2]], scalars=np.ones(3), cmap="jet"),
     "no colour map is called 'jet'"),
    (lambda v: v.mesh(np.zeros((3, 3)), [[0, 1, 2]], scalars=np.ones(3), range=(0, 1),
                      scale="h"), "give a range or a scale, not both"),
    (lambda v: v.mesh(np.zeros((3, 3)), [[0, 1, 2]], scalars=np.ones(3), scale="s" * 48),
     "the scale's name is 48 bytes long"),
    (lambda v: v.mesh(np.zeros((3, 3)), [[0, 1, 2]], scalars=np.ones(3), scale="s",
                      label="l" * 48), "the label is 48 bytes long"),
    (lambda v: v.label((0, 0, 0), "x", name="#2"), "may not begin with '#'"),
    (lambda v: v.label((0, 0, 0), "x", name="n" * 128), "at most 127 bytes"),
    (lambda v: v.label((0, 0, 0), ""), "its text is empty"),
    (lambda v: v.label((0, 0, 0), "x" * 257), "257 bytes long"),
    (lambda v: v.label((0, 0, float("nan")), "x"), "position must be finite"),
    (lambda v: v.label((0, 0, 0), "x", size_px=200), "from 6 to 96"),
    (lambda v: v.points(np.zeros((3, 3)), size_px=1.5), "whole number of pixels from 1 to 256"),
    (lambda v: v.points(np.zeros((3, 3)), size_px=0.5), "whole number of pixels from 1 to 256"),
    (lambda v: v.polyline(np.zeros((3, 3)), markers=True, size_px=300),
     "whole number of pixels from 1 to 256"),
])
def test_bad_meshes_labels_and_sizes_raise_with_code_8_and_send_nothing(server, call, phrase):
    v = connect(server)
    with pytest.raises(qvx.Error) as raised:
        call(v)
    assert raised.value.code == 8
    assert phrase in str(raised.value)
    assert v.messages_sent == 0


def test_a_lit_sphere_hides_what_lies_behind_it(tmp_path):
    vertices, faces = sphere()

    def draw(v):
        v.mesh(vertices, faces, colour=(1, 0, 0))
        v.polyline(circle(3.0, -3.0), colour=(0, 0, 1))  # behind, within its outline
        v.polyline(circle(2.0, 6.0), colour=(0, 1, 0))   # in front
        v.polyline(circle(9.0, 0.0), colour=(0, 0, 1))   # beside it
    p = picture(tmp_path, draw)
    r = int(qvx_focal() * 5.0 / 40.0)
    inside = p[H // 2 - r + 6:H // 2 + r - 6, W // 2 - r + 6:W // 2 + r - 6]
    blue = (p[..., 2] > 120) & (p[..., 2] > p[..., 0] + 60) & (p[..., 2] > p[..., 1] + 60)
    green = (p[..., 1] > 90) & (p[..., 1] > p[..., 0] + 50)
    assert p[H // 2, W // 2, 0] > 150 and p[H // 2, W // 2, 1] < 60
    assert not blue[H // 2 - r + 6:H // 2 + r - 6, W // 2 - r + 6:W // 2 + r - 6].any()
    assert green.sum() > 100 and blue.sum() > 200
    assert inside.shape[0] > 0


def test_a_wireframe_shows_its_edges(tmp_path):
    vertices, faces = grid(4)
    plain = picture(tmp_path, lambda v: v.mesh(vertices, faces, colour=(1, 1, 1)))
    wired = picture(tmp_path, lambda v: v.mesh(vertices, faces, colour=(1, 1, 1), wireframe=True))
    cell = qvx_focal() * 2.0 / 40.0
    row = int(H / 2 + cell / 4)
    for k in (1, 2, 3):
        x = int(round(W / 2 - 2 * cell + k * cell))
        assert plain[row, x - 1:x + 2, 1].min() > 200
        assert wired[row, x - 1:x + 2, 1].min() < 150


def test_a_label_shows_beside_its_point_unless_the_sphere_hides_it(tmp_path):
    vertices, faces = sphere()
    white = lambda p: (p > 200).all(axis=2)
    r = int(qvx_focal() * 5.0 / 40.0)
    for z, shows in ((6.0, True), (-6.0, False)):
        p = picture(tmp_path, lambda v: (v.mesh(vertices, faces, colour=(0, 0, 0.6)),
                                         v.label((0, 0, z), "Zürich")))
        lit = int(white(p[H // 2 - 12:H // 2 + 12, W // 2:W // 2 + r]).sum())
        assert (lit > 40) == shows, (z, lit)


def test_size_px_goes_in_the_builds_begin(server):
    v = connect(server)
    v.points(np.zeros((3, 3)), size_px=3)
    v.polyline(np.zeros((3, 3)), markers=True, size_px=4)
    v.polylines(np.zeros((4, 3)), [0, 2, 4], line=False, markers=True, size_px=5)
    t = server.traced(12)
    assert [f["size_px"] for c, f in t if c == "objBegin"] == ["3", "4", "5", "5"]


def test_markers_of_two_pixels_stay_small(tmp_path):
    rng = np.random.default_rng(1)
    points = np.column_stack([rng.uniform(-8, 8, 200), rng.uniform(-6, 6, 200), np.zeros(200)])
    p = picture(tmp_path, lambda v: v.points(points, colour=(1, 1, 1), size_px=2))
    drawn = int((np.abs(p - np.array([38, 41, 48])).sum(axis=2) > 0).sum())
    # 200 discs of 2 pixels: about 3 pixels each, never the 12-pixel default's 113.
    assert 200 <= drawn <= 200 * 9, drawn


def qvx_focal():
    return (H / 2) / np.tan(np.radians(12.5))


def test_a_mesh_and_a_polyline_on_one_scale_share_its_range(tmp_path):
    # A flat mesh of scalar 0 and a ring round it of scalar 10, through
    # viridis: on one scale the mesh takes the map's low end (purple) and
    # the ring its high end (yellow); each on its own range (one value)
    # both take the middle (teal).
    vertices, faces = grid(4)
    ring = circle(7.0, 0.0)

    def draw(scale):
        def on(v):
            v.mesh(vertices, faces, scalars=np.zeros(len(vertices)), cmap="viridis",
                   name="ground", **scale)
            v.polyline(ring, scalars=np.full(len(ring), 10.0), cmap="viridis", width=0.3,
                       name="ring", **scale)
        return on

    rx = int(round(W / 2 + qvx_focal() * 7.0 / 40.0))
    ring_at = lambda p: p[H // 2 - 1:H // 2 + 2, rx - 1:rx + 2].reshape(-1, 3).max(axis=0)
    shared = picture(tmp_path, draw({"scale": "height", "label": "height"}))
    mesh, line = shared[H // 2 + 5, W // 2], ring_at(shared)
    assert mesh[0] > mesh[1] and mesh[2] > mesh[1], mesh      # purple
    assert line[0] > 150 and line[1] > 150 and line[2] < 110, line  # yellow
    own = picture(tmp_path, draw({}))
    mesh, line = own[H // 2 + 5, W // 2], ring_at(own)
    assert mesh[1] > mesh[0] + 30, mesh                      # teal
    assert line[1] > line[0] + 30 and line[1] > 100, line
