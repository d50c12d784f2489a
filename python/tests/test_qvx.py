"""The qvx module against the real server: what each call sends (read back
from the server's trace), the arrays it takes, the errors it raises, a
server that is gone, and that it prints nothing."""

import os
import signal
import threading
import time

import numpy as np
import pytest

import qvx
from conftest import SERVER, Server, read_trace, stop_in_its_tracks, unique_queue


def ring(n, radius=10.0, dtype=np.float64):
    s = np.linspace(0.0, 2.0 * np.pi, n, endpoint=False)
    return np.column_stack([radius * np.cos(s), radius * np.sin(s), 0.01 * np.arange(n)]).astype(dtype)


def connect(server, **kwargs):
    return qvx.connect(queue=server.queue, start_server=False, **kwargs)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_a_polyline_goes_as_a_build_of_a_begin_points_records_and_an_end(server, dtype):
    v = connect(server)
    points = ring(150, dtype=dtype)
    i = v.polyline(points, scalars=np.arange(150, dtype=dtype), colour=(0.1, 0.5, 1.0),
                   markers=True, width=0.25)
    assert i == 1
    v.render()
    t = server.traced(6)
    assert [c for c, _ in t] == ["objBegin", "objPoints", "objPoints", "objPoints", "objEnd",
                                 "render"]
    begin = t[0][1]
    assert (begin["kind"], begin["colour"], begin["name"]) == ("4", "0.1,0.5,1", "#1")
    assert (begin["draw"], begin["reading"], begin["size"]) == ("3", "1", "0.25")
    assert begin["owner"] == f"{v.owner_key:016x}"
    # The script's name and the process id (the space written \x20).
    assert begin["of"].endswith(f"\\x20{os.getpid()}") and v.owner.endswith(f" {os.getpid()}")
    assert [f["point_count"] for _, f in t[1:4]] == ["64", "64", "22"]
    first = [float(x) for x in t[3][1]["first_at"].split(",")]
    assert first == pytest.approx(points[128].tolist(), rel=1e-6)
    assert t[4][1]["result"] == "ok" and t[4][1]["points"] == "150"
    assert t[5][1]["points"] == "150"


def test_arrays_that_are_not_contiguous_or_not_numpy_are_taken(server):
    v = connect(server)
    every_other = ring(20)[::2]
    v.polyline(every_other)
    v.polyline([[0, 0, 0], [1, 2, 3]])
    t = server.traced(6)
    assert t[1][1]["points"] == "10"
    assert [float(x) for x in t[1][1]["last_at"].split(",")] == pytest.approx(ring(20)[18].tolist(), rel=1e-6)
    assert t[4][1]["last_at"] == "1,2,3"


def test_styles_map_onto_the_drawing_fields(server):
    v = connect(server)
    p = ring(8)
    cases = [  # keywords, draw, reading
        (dict(), "1", "0"),
        (dict(scalars=np.ones(8)), "1", "1"),
        (dict(line=False, markers=True), "2", "0"),
        (dict(vectors=p, line=False, arrows=True), "4", "2"),
        (dict(vectors=p, markers=True, arrows=True), "7", "2"),
        (dict(colours=np.full((8, 3), 0.5)), "1", "3"),
        (dict(colors=np.full((8, 3), 0.5)), "1", "3"),
    ]
    for n, (keywords, draw, reading) in enumerate(cases):
        v.polyline(p, **keywords)
        t = server.traced(3 * (n + 1))
        assert (t[-3][1]["draw"], t[-3][1]["reading"]) == (draw, reading), keywords


def test_points_polylines_and_the_commands(server):
    v = connect(server)
    v.points(ring(70), colour=(1, 0, 0))
    ids = v.polylines(ring(200), [0, 3, 3, 70, 200], color=(0, 1, 0))
    assert ids.tolist() == [2, 3, 4, 5]
    v.remove(2)
    v.clear()
    v.camera(eye=(1, 2, 30), target=(1, 2, 0), near=5, far=50, up=(0, 1, 0))
    v.background((1.0, 0.5, 0.5))  # halves: each channel rounded, 0x80
    v.render()
    t = server.traced(24)
    commands = [c for c, _ in t]
    assert commands == ["objBegin", "objPoints", "objPoints", "objEnd",
                        "objBegin", "objPoints", "objEnd", "objBegin", "objEnd",
                        "objBegin", "objPoints", "objPoints", "objEnd",
                        "objBegin", "objPoints", "objPoints", "objPoints", "objEnd",
                        "objRemove", "ownerClear", "setCamera", "setBackGround", "render"]
    assert t[0][1]["kind"] == "7" and t[0][1]["colour"] == "1,0,0"
    assert t[4][1]["colour"] == "0,1,0"
    assert t[17][1]["points"] == "130"
    assert t[18][1]["name"] == "#2" and t[18][1]["removed"] == "1"
    assert t[19][1]["removed"] == "4"
    assert t[20][1]["vec_e"] == "0,1,0" and t[20][1]["near"] == "5"
    assert t[21][1]["values"].startswith("ff8080")
    assert t[22][1]["objects"] == "0"


@pytest.mark.parametrize("call, phrase", [
    (lambda v: v.polyline(np.zeros((5, 2))), "shape (N, 3), not (5, 2)"),
    (lambda v: v.polyline(np.zeros(6)), "shape (N, 3), not (6,)"),
    (lambda v: v.polyline(np.zeros((5, 4))), "shape (N, 3), not (5, 4)"),
    (lambda v: v.points(np.zeros((5, 4))), "shape (N, 3), not (5, 4)"),
    (lambda v: v.polyline(ring(5), scalars=np.ones((5, 1))), "shape (N,), not (5, 1)"),
    (lambda v: v.polyline(ring(5), colour=(1, 0, 0, 1)), "three numbers"),
    (lambda v: v.polyline([["a", "b", "c"]]), "real numbers"),
    (lambda v: v.polyline(ring(5), scalars=np.ones(4)), "4 scalars for 5 points"),
    (lambda v: v.polyline(ring(5), arrows=True), "arrows need a vector per point"),
    (lambda v: v.polyline(ring(5), scalars=np.ones(5), vectors=ring(5), arrows=True),
     "cannot be shown together"),
    (lambda v: v.polyline(ring(5), line=False), "nothing to draw"),
    (lambda v: v.polyline(ring(5), colour=(1, 2, 0)), "from 0 to 1"),
    (lambda v: v.polyline(ring(5), colour=(1, 0)), "three numbers"),
    (lambda v: v.polyline(ring(5), width=-1), "size is 0"),
    (lambda v: v.polyline(ring(5), width="wide"), "number of scene units or None"),
    (lambda v: v.points(ring(5), colour="red"), "three numbers"),
    (lambda v: v.polylines(ring(5), [[0, 5]]), "offsets must be an array"),
    (lambda v: v.polylines(ring(5), [0, 4]), "run from 0 to the number of points (5)"),
    (lambda v: v.polylines(ring(5), [0, 3, 2, 5]), "decrease at entry 2"),
    (lambda v: v.camera((0, 0, 1), (0, 0, 1), 1, 10), "the eye is on the target"),
    (lambda v: v.camera((0, 0, 10), (0, 0, 0), 5, 5), "must lie beyond near"),
    (lambda v: v.background((0, 0, 1.5)), "from 0 to 1"),
    # Arrays of what is not a real number, refused rather than cast.
    (lambda v: v.polyline(np.zeros((5, 3), dtype=complex)), "real numbers (floats or integers) of shape (N, 3), not of complex128"),
    (lambda v: v.polyline(np.array([[1, 2, 3]], dtype=object)), "not of object"),
    (lambda v: v.polyline(np.array([["1", "2", "3"]])), "not of <U1"),
    (lambda v: v.polyline(np.zeros((5, 3), dtype=bool)), "not of bool"),
    (lambda v: v.polyline(ring(5), scalars=np.ones(5, dtype=complex)), "scalars must be an array of real numbers"),
    (lambda v: v.polyline(ring(5), colours=np.full((5, 3), "a")), "colours must be an array of real numbers"),
    (lambda v: v.polyline(ring(5), colours=np.ones((5, 2))), "colours must be an array of shape (N, 3), not (5, 2)"),
    (lambda v: v.polyline(ring(5), colours=np.ones((4, 3))), "4 colours for 5 points"),
    (lambda v: v.polyline(ring(5), colours=np.full((5, 3), 2.0)), "colour 0 has a part outside 0 to 1 (2)"),
    (lambda v: v.polyline(ring(5), colours=np.ones((5, 3)), scalars=np.ones(5)), "cannot both colour"),
    (lambda v: v.polyline(ring(5), colour=(1, 0, 0), color=(1, 0, 0)), "give colour once"),
    (lambda v: v.polyline(ring(5), colours=np.ones((5, 3)), colors=np.ones((5, 3))), "give colours once"),
    # Offsets that are not whole, not increasing or out of range.
    (lambda v: v.polylines(ring(5), [0, 2.5, 5]), "offsets must be whole numbers; entry 1 is 2.5"),
    (lambda v: v.polylines(ring(5), np.array([0, 5], dtype=complex)), "offsets must be whole numbers, not of complex128"),
    (lambda v: v.polylines(ring(5), ["0", "5"]), "offsets must be whole numbers, not of <U1"),
    (lambda v: v.polylines(ring(5), [0, 6]), "not from 0 to 6"),
    (lambda v: v.polylines(ring(5), [0, float("nan"), 5]), "entry 1 is nan"),
    # The scene's limits, and names, maps and ranges.
    (lambda v: v.points(np.zeros((4194305, 3), dtype=np.float32)), "4194305 points are more than the scene holds (4194304 points in all)"),
    (lambda v: v.polylines(np.zeros((0, 3)), np.zeros(65538, dtype=int)), "65537 polylines are more objects than the scene holds (65536)"),
    (lambda v: v.polyline(ring(5), name="n" * 128), "the name is 128 bytes long; at most 127 bytes"),
    (lambda v: v.polyline(ring(5), name="é" * 64), "the name is 128 bytes long"),
    (lambda v: v.polyline(ring(5), name=5), "name must be a str"),
    (lambda v: v.polyline(ring(5), name="#1"), "may not begin with '#'"),
    (lambda v: v.polyline(ring(5), scalars=np.ones(5), scale="s" * 48), "the scale's name is 48 bytes long"),
    (lambda v: v.polyline(ring(5), scalars=np.ones(5), label="l" * 48), "the label is 48 bytes long"),
    (lambda v: v.polyline(ring(5), scalars=np.ones(5), cmap="jet"), "no colour map is called 'jet'"),
    (lambda v: v.polyline(ring(5), scalars=np.ones(5), range=(2, 1)), "low below high, not (2, 1)"),
    (lambda v: v.polyline(ring(5), scalars=np.ones(5), range=(0,)), "range must be two numbers"),
    (lambda v: v.polyline(ring(5), scalars=np.ones(5), range=(0, 1), scale="s"), "give a range or a scale, not both"),
    (lambda v: v.remove(""), "the name is empty"),
    (lambda v: v.remove(1.5), "remove takes an object's name"),
    (lambda v: v.remove(1, owner="x"), "owner= goes with a name"),
])
def test_bad_arguments_raise_with_code_8_and_send_nothing(server, call, phrase):
    v = connect(server)
    with pytest.raises(qvx.Error) as raised:
        call(v)
    assert raised.value.code == 8
    assert phrase in str(raised.value)
    assert v.messages_sent == 0


def test_a_position_that_is_not_a_number_is_sent_and_kept(server):
    v = connect(server)
    p = ring(5)
    p[2, 1] = np.nan
    v.polyline(p)
    v.render()
    t = server.traced(4)
    assert [f["result"] for _, f in t] == ["ok"] * 4
    assert t[3][1]["points"] == "5"


def test_names_replace_whole_and_remove_by_name(server):
    v = connect(server)
    assert v.polyline(ring(100), name="coast") == 1
    v.polyline(ring(30), name="coast", scalars=np.arange(30.0), scale="latitude", label="lat",
               cmap="viridis")
    v.polylines(ring(10), [0, 4, 10], name="rivers", colour=(0, 0, 1))
    v.polylines(ring(9), [0, 9], name="rivers")
    v.render()
    t = server.traced(4 + 3 + 6 + 3 + 1)
    ends = [f for c, f in t if c == "objEnd"]
    assert "replaced" not in ends[0] and ends[1]["replaced"] == "1"
    assert ends[1]["key"] == ends[0]["key"]
    second = t[4][1]
    assert (second["scale"], second["label"], second["map"], second["range"]) == ("latitude", "lat", "1", "2")
    # The two rivers are one group, put in by the second; then replaced by one.
    assert ends[2]["staged"] == "1" and "key" in ends[3]
    assert ends[4]["removed"] == "1" and ends[4]["replaced"] == "1"
    assert t[-1][1]["objects"] == "2" and t[-1][1]["points"] == "39"
    v.remove("rivers")
    v.remove("nothing")
    t = server.traced(19)
    assert t[17][1]["removed"] == "1"
    assert t[18][1]["result"] == "skipped" and t[18][1]["reason"] == "unknown-name"


def test_each_program_has_its_own_names_and_owner_shares_them(server):
    a = connect(server)
    b = connect(server)
    a.polyline(ring(5), name="x")
    b.polyline(ring(7), name="x")
    b.clear()  # b's own only
    a.render()
    t = server.traced(3 + 3 + 1 + 1)
    assert t[6][0] == "ownerClear" and t[6][1]["removed"] == "1"
    assert t[7][1]["objects"] == "1" and t[7][1]["points"] == "5"
    # Two connections, two owners (named alike: the script and its pid).
    assert a.owner_key != b.owner_key and a.owner == b.owner
    # A chosen owner: a later connection of the same label replaces by name.
    first = connect(server, owner="survey")
    first.polyline(ring(4), name="track")
    first.close()
    again = connect(server, owner="survey")
    again.polyline(ring(6), name="track")
    a.render()
    t = server.traced(8 + 3 + 3 + 1)
    assert t[13][0] == "objEnd" and t[13][1]["replaced"] == "1"
    assert t[14][1]["objects"] == "2" and t[14][1]["points"] == "11"
    # And another program removes it only by naming its owner.
    a.remove("track", owner="survey")
    t = server.traced(16)
    assert t[15][1]["removed"] == "1" and t[15][1]["of"] == "survey"


def test_connect_without_a_server_says_so():
    queue = unique_queue("QVX pytest none")
    started = time.monotonic()
    with pytest.raises(qvx.Error) as raised:
        qvx.connect(queue=queue, start_server=False, timeout=0.2)
    assert time.monotonic() - started >= 0.19  # the viewer counts whole milliseconds
    assert raised.value.code == 11
    assert f"'{queue}'" in str(raised.value)
    with pytest.raises(qvx.Error) as missing:
        qvx.connect(queue=queue, server="/nonexistent/QVX.exe", timeout=1.0)
    assert missing.value.code == 11 and "could not be started" in str(missing.value)
    with pytest.raises(qvx.Error) as bad:
        qvx.connect(queue=queue, timeout=-1)
    assert bad.value.code == 8


def test_a_stopped_server_fails_the_next_call_at_once_with_11(server):
    v = connect(server)
    v.polyline(ring(10))
    server.stop()
    started = time.monotonic()
    with pytest.raises(qvx.Error) as raised:
        v.polyline(ring(100))
    assert raised.value.code == 11
    assert "0 of its 4 messages went" in str(raised.value)
    with pytest.raises(qvx.Error) as again:
        v.render()
    assert again.value.code == 11
    assert time.monotonic() - started < 1.0


def test_a_killed_server_fails_the_call_with_11_within_a_second_then_at_once(server):
    v = connect(server)
    v.polyline(ring(100))
    server.traced(4)
    killed = time.monotonic()
    server.kill()
    # Larger than the queue: it fills the queue nobody reads, and its wait
    # for room finds the server dead.
    with pytest.raises(qvx.Error) as raised:
        v.polyline(ring(64 * 2000))
    noticed = time.monotonic()
    assert raised.value.code == 11
    assert "of its 2002 messages went" in str(raised.value)
    assert noticed - killed < 1.0
    for call in (v.render, v.clear, lambda: v.polylines(ring(10), [0, 5, 10])):
        with pytest.raises(qvx.Error) as again:
            call()
        assert again.value.code == 11
    assert time.monotonic() - noticed < 0.2


def test_a_server_killed_while_a_call_waits_on_the_full_queue(tmp_path):
    # The server is stopped in its tracks (SIGSTOP), the call fills the
    # queue and waits for room with a long send time-out; the server is then
    # killed, and the waiting call ends with 11 within a second, from its
    # thread, while this one goes on (the wait holds no interpreter lock).
    s = Server(tmp_path, "--capacity", "64", "--block-size", "256")
    outcome = {}
    try:
        v = connect(s, send_timeout=30.0)
        stop_in_its_tracks(s.process.pid)

        def send():
            try:
                v.polyline(ring(64 * 50))
                outcome["result"] = "delivered"
            except qvx.Error as e:
                outcome["result"] = e
            outcome["at"] = time.monotonic()

        thread = threading.Thread(target=send)
        thread.start()
        time.sleep(0.3)
        assert thread.is_alive(), outcome
        killed = time.monotonic()
        s.kill()
        thread.join(timeout=10)
        assert not thread.is_alive(), "the call still waits 10 s after the kill"
        error = outcome["result"]
        assert isinstance(error, qvx.Error) and error.code == 11, error
        assert "8 of its 52 messages went" in str(error)
        assert outcome["at"] - killed < 1.0
    finally:
        s.kill()


def test_a_full_queue_gives_up_after_the_send_timeout_and_says_how_far_it_got(tmp_path):
    # A server stopped in its tracks (SIGSTOP) takes nothing: the queue of
    # 64 blocks fills and the call gives up after its send time-out.
    s = Server(tmp_path, "--capacity", "64", "--block-size", "256")
    try:
        v = connect(s, send_timeout=0.3)
        stop_in_its_tracks(s.process.pid)
        try:
            with pytest.raises(qvx.Error) as raised:
                v.polyline(ring(64 * 20))
        finally:
            os.kill(s.process.pid, signal.SIGCONT)
        assert raised.value.code == 7
        assert "8 of its 22 messages went" in str(raised.value)
        assert "for 300 ms" in str(raised.value)
    finally:
        s.kill()


def test_connect_starts_the_server_and_nothing_is_printed(tmp_path, capfd, monkeypatch):
    # The server the module starts finds its pid file and render limit in
    # the environment; its output goes nowhere, and the module prints nothing.
    pid_file = tmp_path / "server.pid"
    monkeypatch.setenv("QVX_SERVER_PIDFILE", str(pid_file))
    monkeypatch.setenv("QVX_SERVER_EXIT_AFTER_RENDERS", "1")
    monkeypatch.setenv("QVX_SERVER_HEADLESS", "1")
    queue = unique_queue("QVX pytest started")
    pid = None
    try:
        with qvx.connect(queue=queue, server=SERVER, timeout=30.0) as v:
            # The server writes its pid file just after it starts serving the
            # queue, which is what connect waits for: the file may come a
            # moment later.
            end = time.monotonic() + 30
            while pid is None and time.monotonic() < end:
                words = pid_file.read_text().split() if pid_file.exists() else []
                if words:
                    pid = int(words[0])
                else:
                    time.sleep(0.01)
            assert pid is not None, "the started server wrote no pid file"
            v.polyline(ring(100), scalars=np.arange(100.0))
            v.render()
        end = time.monotonic() + 30
        while pid_file.exists() and time.monotonic() < end:
            time.sleep(0.05)
        assert not pid_file.exists(), "the started server did not stop after its render"
        out, err = capfd.readouterr()
        assert (out, err) == ("", "")
    finally:
        # A failure above must not leave the server it started serving.
        if pid is not None and pid_file.exists():
            os.kill(pid, signal.SIGKILL)


def test_the_error_type():
    e = qvx.Error(7, "the queue stayed full")
    assert isinstance(e, Exception) and e.code == 7 and str(e) == "the queue stayed full"
    assert qvx.Error.__module__ == "qvx"
