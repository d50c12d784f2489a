"""python3 -m qvx: `view` on a small PLY (two triangles) and a CSV (five
points with a value each), read back from the server's trace; faces as
meshes (quads and polygons split), lines as polylines, lone points as
points, one colour range over all files, the scene's limits and mesh()'s
refusals told before sending, and the picture of a file's faces filled and
coloured by its scalar; `info` on a served queue and on none; `serve`
starting a server that a viewer then draws in; the help of each."""

import os
import subprocess
import sys
import time

import numpy as np
import pytest

from conftest import SERVER, Server, read_trace, unique_queue

PLY = """ply
format ascii 1.0
element vertex 4
property float x
property float y
property float z
element face 2
property list uchar int vertex_indices
end_header
0 0 0
1 0 0
1 1 0
0 1 1
3 0 1 2
3 0 2 3
"""

CSV = """x,y,z,value
0,0,0,1
1,0,0,2
2,0,0,3
3,0,1,4
4,0,2,5
"""


def qvx_command(*args, timeout=60):
    return subprocess.run([sys.executable, "-m", "qvx", *args], capture_output=True, text=True,
                          timeout=timeout)


@pytest.fixture
def files(tmp_path):
    ply, csv = tmp_path / "two.ply", tmp_path / "five.csv"
    ply.write_text(PLY)
    csv.write_text(CSV)
    return str(ply), str(csv)


def test_view_shows_a_ply_as_a_mesh_and_a_csv_as_points(server, files):
    ply, csv = files
    run = qvx_command("view", ply, csv, "--queue", server.queue, "--no-start", "--clear")
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == [f"{ply}: 2 triangles over 4 vertices",
                                       f"{csv}: 5 points, coloured by value",
                                       "colour scale value: 1 to 5"]
    t = server.traced(10)
    commands = [c for c, _ in t]
    assert commands == ["ownerClear", "objBegin", "objPoints", "objFaces", "objEnd", "objBegin",
                        "objPoints", "objEnd", "setCamera", "render"], commands
    # The PLY as one mesh object named after its file: its four vertices
    # and its two faces.
    assert t[1][1]["kind"] == "9" and t[2][1]["point_count"] == "4"
    assert t[1][1]["name"].endswith("two.ply") and t[1][1]["items"] == "2"
    assert t[3][1]["face_count"] == "2"
    # The CSV's points carry their value as the scalar (colour by it).
    assert t[5][1]["kind"] == "7" and t[6][1]["point_count"] == "5"
    assert t[5][1]["reading"] == "1"
    assert t[9][1]["objects"] == "2" and t[9][1]["points"] == "9"
    assert all(f["result"] == "ok" for _, f in t)


QUAD_AND_PENTAGON = """ply
format ascii 1.0
element vertex 8
property float x
property float y
property float z
property float temperature
element face 2
property list uchar int vertex_indices
end_header
0 0 0 1
1 0 0 2
1 1 0 3
0 1 0 4
2 0 0 5
3 0 0 6
3 1 0 7
2 2 1 8
4 0 1 2 3
5 4 5 6 7 2
"""


def test_view_splits_quads_and_polygons_and_colours_every_file_on_one_range(server, tmp_path):
    ply, csv = tmp_path / "faces.ply", tmp_path / "deep.csv"
    ply.write_text(QUAD_AND_PENTAGON)
    csv.write_text("x,y,z,depth\n0,0,1,-10\n1,0,1,20\n")
    run = qvx_command("view", str(ply), str(csv), "--queue", server.queue, "--no-start")
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == [f"{ply}: 5 triangles over 8 vertices, coloured by temperature",
                                       f"{csv}: 2 points, coloured by depth",
                                       "colour scale temperature, depth: -10 to 20"]
    t = server.traced(9)
    assert [c for c, _ in t] == ["objBegin", "objPoints", "objFaces", "objEnd", "objBegin",
                                 "objPoints", "objEnd", "setCamera", "render"]
    # A quad is two triangles, a pentagon three; the mesh's colour range is
    # the one over both files (their shared scale), not its own 1 to 8.
    assert t[2][1]["face_count"] == "5"
    assert t[0][1]["kind"] == "9" and t[0][1]["range"] == "2"
    assert t[0][1]["scale"] == t[4][1]["scale"] == "temperature,\\x20depth"


def test_view_draws_lines_as_polylines_and_lone_points_as_points(server, tmp_path):
    meshio = pytest.importorskip("meshio")
    points = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 1], [2, 2, 2]], dtype=np.float64)
    path = tmp_path / "mixed.vtu"
    meshio.write(str(path), meshio.Mesh(points, [("triangle", np.array([[0, 1, 2]])),
                                                 ("line", np.array([[2, 3], [3, 4], [0, 4]])),
                                                 ("vertex", np.array([[4]]))]))
    run = qvx_command("view", str(path), "--queue", server.queue, "--no-start")
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == [f"{path}: 1 triangle over 5 vertices, 2 lines, 1 point"]
    t = server.traced(15)
    assert [c for c, _ in t] == ["objBegin", "objPoints", "objFaces", "objEnd",
                                 "objBegin", "objPoints", "objEnd", "objBegin", "objPoints",
                                 "objEnd", "objBegin", "objPoints", "objEnd", "setCamera",
                                 "render"], t
    # A mesh (9), a polyline (4) per run of segments end to start (2-3,
    # 3-4 one, 0-4 another), a plain point set (7).
    assert [f["kind"] for c, f in t if c == "objBegin"] == ["9", "4", "4", "7"]
    assert [f["point_count"] for c, f in t if c == "objPoints"] == ["5", "3", "2", "1"]


def test_view_refuses_files_past_the_scene_limits_before_sending(server, tmp_path):
    meshio = pytest.importorskip("meshio")
    # 65,537 segments apart: one object each, one past the scene's objects.
    n = 65537
    points = np.column_stack([np.arange(2 * n), np.zeros(2 * n), np.zeros(2 * n)]).astype(float)
    lines = np.arange(2 * n).reshape(n, 2)
    many = tmp_path / "many.vtu"
    meshio.write(str(many), meshio.Mesh(points, [("line", lines)]))
    # A face that names a vertex the file does not have: mesh() refuses it.
    bad = tmp_path / "bad.ply"
    bad.write_text(PLY.replace("3 0 2 3", "3 0 2 7"))
    cases = [
        ([str(many)], f"65,537 objects in all ({many} alone 65,537) pass the scene's limit of "
                      "65,536 objects; nothing was sent"),
        ([str(bad)], f"qvx view: {bad}: mesh: face 1 names vertex 7, but the vertices "
                     "run from 0 to 3; nothing was sent"),
    ]
    for files, says in cases:
        run = qvx_command("view", *files, "--queue", server.queue, "--no-start")
        assert run.returncode == 1
        assert says in run.stderr, run.stderr
        assert len(run.stderr.splitlines()) == 1, run.stderr
    assert server.traced(0) == []
    # The same count of segments end to start is one polyline, well within.
    chain = tmp_path / "chain.vtu"
    meshio.write(str(chain), meshio.Mesh(points, [("line", np.column_stack(
        [np.arange(2 * n - 1), np.arange(1, 2 * n)]))]))
    run = qvx_command("view", str(chain), "--queue", server.queue, "--no-start")
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == [f"{chain}: 1 line"]
    renders = []
    for _ in range(200):
        renders = [f for c, f in server.traced(1) if c == "render"]
        if renders:
            break
        time.sleep(0.05)
    assert renders and renders[0]["objects"] == "1" and renders[0]["points"] == str(2 * n)


def view_picture(tmp_path, text):
    """The picture of `view` on a PLY of that text, 320x240."""
    path, image = tmp_path / "shown.ply", str(tmp_path / "shown.png")
    path.write_text(text)
    server = Server(tmp_path, "--image", image, "--size", "320x240", "--exit-after-renders", "1")
    try:
        run = qvx_command("view", str(path), "--queue", server.queue, "--no-start")
        assert run.returncode == 0, run.stderr
        assert server.process.wait(timeout=60) == 0
    finally:
        server.kill()
    raw = subprocess.run(["convert", "png:" + image, "-depth", "8", "rgb:-"],
                         check=True, capture_output=True).stdout
    return np.frombuffer(raw, dtype=np.uint8).reshape(240, 320, 3).astype(int)


def test_view_fills_a_files_faces_and_colours_them_by_its_scalar(tmp_path):
    plain = view_picture(tmp_path, PLY)
    background = plain[0, 0]
    drawn = (np.abs(plain - background).sum(axis=2) > 30)
    # Two filled triangles framed by the camera cover a good part of the
    # picture; their outlines alone would cover a few hundred pixels.
    assert drawn.mean() > 0.08, drawn.mean()
    grey = (np.abs(plain[..., 0] - plain[..., 2]) < 20) & drawn
    assert grey.sum() > 0.9 * drawn.sum() - 400  # the colour bar aside, a grey mesh
    coloured = view_picture(tmp_path, QUAD_AND_PENTAGON)
    red = coloured[..., 0] > coloured[..., 2] + 60
    blue = coloured[..., 2] > coloured[..., 0] + 60
    assert red.sum() > 500 and blue.sum() > 500, (red.sum(), blue.sum())


def test_view_says_which_file_it_cannot_read(tmp_path):
    bad = tmp_path / "bad.csv"
    bad.write_text("x,y\n1,2\n")
    run = qvx_command("view", str(bad), "--queue", unique_queue("QVX nobody"), "--no-start",
                      "--timeout", "0")
    assert run.returncode == 1
    assert f"cannot read {bad}: " in run.stderr and "x y z are needed" in run.stderr


def test_info_tells_the_queue_and_whether_it_is_served(server):
    run = qvx_command("info", "--queue", server.queue)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[0].startswith("qvx 1.")
    assert f"queue: '{server.queue}'" in lines
    assert "  served: yes" in lines
    assert any(l.startswith("  blocks: 1024 of 512 bytes, 1024 free") for l in lines), lines
    assert "status:" in lines and "  generation: 1" in lines, lines
    none = qvx_command("info", "--queue", unique_queue("QVX nobody"))
    assert none.returncode == 0
    assert "no such queue" in none.stdout


def test_serve_runs_the_server_with_its_options(tmp_path):
    queue = unique_queue("QVX serve")
    trace = str(tmp_path / "trace.txt")
    process = subprocess.Popen(
        [sys.executable, "-m", "qvx", "serve", "--server", SERVER, "--queue", queue, "--headless",
         "--no-preview", "--trace", trace, "--exit-after-renders", "1"],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        assert process.stdout.readline().startswith("QVX server ready")
        import qvx
        with qvx.connect(queue=queue, start_server=False) as v:
            v.render()
        assert process.wait(timeout=30) == 0
        assert [c for c, _ in read_trace(trace, 1)] == ["render"]
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


@pytest.mark.parametrize("command, says", [
    ("serve", "--exit-after-renders N"),
    ("info", "--queue QUEUE"),
    ("view", "PLY, OBJ, STL, VTK, VTU"),
])
def test_each_command_has_its_help(command, says):
    run = qvx_command(command, "--help")
    assert run.returncode == 0 and says in run.stdout, run.stdout


@pytest.mark.parametrize("extension", [".obj", ".stl", ".vtk", ".vtu", ".xyz"])
def test_view_reads_the_other_formats(server, tmp_path, extension):
    # Two triangles written by meshio (numpy for XYZ), shown by `view`.
    import numpy as np
    points = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 1]], dtype=np.float64)
    path = tmp_path / f"two{extension}"
    if extension == ".xyz":
        np.savetxt(path, points)
        expected = [f"{path}: 4 points"]
        commands = ["objBegin", "objPoints", "objEnd", "setCamera", "render"]
    else:
        meshio = pytest.importorskip("meshio")
        meshio.write(str(path), meshio.Mesh(points, [("triangle", np.array([[0, 1, 2], [0, 2, 3]]))]))
        expected = [f"{path}: 2 triangles over 4 vertices"]
        commands = ["objBegin", "objPoints", "objFaces", "objEnd", "setCamera", "render"]
    run = qvx_command("view", str(path), "--queue", server.queue, "--no-start")
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == expected
    assert [c for c, _ in server.traced(len(commands))] == commands
