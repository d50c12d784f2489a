"""python3 -m qvx: `view` on a small PLY (two triangles) and a CSV (five
points with a value each), read back from the server's trace; `info` on a
served queue and on none; `serve` starting a server that a viewer then
draws in; the help of each."""

import os
import subprocess
import sys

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


def test_view_shows_a_ply_as_the_outlines_of_its_faces_and_a_csv_as_points(server, files):
    ply, csv = files
    run = qvx_command("view", ply, csv, "--queue", server.queue, "--no-start", "--clear")
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == [f"{ply}: 2 polylines over 4 points",
                                       f"{csv}: points: 5 points"]
    t = server.traced(9)
    commands = [c for c, _ in t]
    assert commands == ["clearAll", "new", "write", "new", "write", "new", "write",
                        "setCamera", "render"], commands
    # Each triangle closed: four points, the first again at the end.
    assert [t[i][1]["point_count"] for i in (2, 4)] == ["4", "4"]
    assert t[2][1]["first"].split(",")[:3] == ["0", "0", "0"]
    # The CSV's points carry their value as the scalar (colour by it).
    assert t[5][1]["kind"] == "4" and t[6][1]["point_count"] == "5"
    assert t[6][1]["option_b"] == "1"
    assert t[8][1]["points"] == "13"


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
        expected = [f"{path}: points: 4 points"]
        commands = ["new", "write", "setCamera", "render"]
    else:
        meshio = pytest.importorskip("meshio")
        meshio.write(str(path), meshio.Mesh(points, [("triangle", np.array([[0, 1, 2], [0, 2, 3]]))]))
        expected = [f"{path}: 2 polylines over 4 points"]
        commands = ["new", "write", "new", "write", "setCamera", "render"]
    run = qvx_command("view", str(path), "--queue", server.queue, "--no-start")
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == expected
    assert [c for c, _ in server.traced(len(commands))] == commands
