"""The way back from the server in the qvx module: render(wait=True) and
snapshot() against the PNG the server wrote, the pictures Jupyter shows,
a restarted server noticed once and the scene sent again, and Ctrl-C in
a wait for a server that does not draw."""

import io
import os
import signal
import threading
import time

import matplotlib
matplotlib.use("Agg")
import matplotlib.image
import numpy as np
import pytest

import qvx
from conftest import Server, stop_in_its_tracks


def ring(n, radius=10.0):
    s = np.linspace(0.0, 2.0 * np.pi, n, endpoint=False)
    return np.column_stack([radius * np.cos(s), radius * np.sin(s), np.zeros(n)])


def png_pixels(source):
    """An 8-bit RGB PNG (a path or bytes) as (H, W, 3) uint8, through matplotlib."""
    if isinstance(source, bytes):
        source = io.BytesIO(source)
    a = matplotlib.image.imread(source, format="png")
    return np.rint(a[:, :, :3] * 255.0).astype(np.uint8)


def connect(server, **kwargs):
    return qvx.connect(queue=server.queue, start_server=False, **kwargs)


def test_a_waited_render_is_written_and_the_snapshot_has_the_pngs_pixels(tmp_path):
    image = str(tmp_path / "scene.png")
    server = Server(tmp_path, "--image", image, "--size", "320x240")
    try:
        v = connect(server)
        v.polyline(ring(90), colour=(1.0, 0.5, 0.0))
        v.camera(eye=(0, 0, 40), target=(0, 0, 0), near=1, far=100)
        v.render(wait=True)
        written = png_pixels(image)  # there when the wait returned
        assert written.shape == (240, 320, 3)
        status = v.status()
        assert status["render_drawn"] == 1 and status["render_written"] == 1
        assert status["objects"] == 1 and status["points"] == 90

        picture = v.snapshot()
        assert isinstance(picture, qvx.Picture) and isinstance(picture, np.ndarray)
        assert picture.shape == (240, 320, 3) and picture.dtype == np.uint8
        assert picture.render == 2
        np.testing.assert_array_equal(picture, png_pixels(image))
        np.testing.assert_array_equal(picture, written)
        orange = (picture[:, :, 0] > 200) & (picture[:, :, 1] > 80) & (picture[:, :, 2] < 60)
        assert orange.sum() > 200

        # What Jupyter shows: the picture's PNG, and the viewer's.
        np.testing.assert_array_equal(png_pixels(picture._repr_png_()), picture)
        np.testing.assert_array_equal(png_pixels(v._repr_png_()), picture)
        # A slice of a picture is still an array; one without three channels shows as text.
        assert picture[:, :, 0]._repr_png_() is None
    finally:
        server.kill()


def test_a_restarted_server_is_noticed_once_and_the_scene_sent_again(tmp_path):
    first = Server(tmp_path)
    v = connect(first, keep_sent=True)
    generation = v.generation
    assert generation > 0
    v.polyline(ring(100), colour=(0.0, 1.0, 0.0))
    v.camera(eye=(0, 0, 40), target=(0, 0, 0), near=1, far=100)
    first.kill()
    restarted = Server(tmp_path, queue=first.queue)
    try:
        with pytest.raises(qvx.Error) as raised:
            v.render()
        assert raised.value.code == 13
        assert "restarted" in str(raised.value) and "resend" in str(raised.value)
        assert v.generation == generation + 1
        v.resend()
        v.render(wait=True)
        status = v.status()
        assert status["generation"] == generation + 1
        assert status["objects"] == 1 and status["points"] == 100
    finally:
        restarted.kill()


def test_ctrl_c_ends_a_wait_for_a_server_that_does_not_draw(server):
    v = connect(server)
    v.polyline(ring(10))
    stop_in_its_tracks(server.process.pid)
    try:
        timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
        start = time.monotonic()
        timer.start()
        with pytest.raises(KeyboardInterrupt):
            v.render(wait=True, timeout=30)
        took = time.monotonic() - start
        assert took < 10, took
    finally:
        os.kill(server.process.pid, signal.SIGCONT)
    # The viewer is usable afterwards.
    v.render(wait=True, timeout=30)


def test_a_wait_that_times_out_says_so(server):
    v = connect(server)
    stop_in_its_tracks(server.process.pid)
    try:
        with pytest.raises(qvx.Error) as raised:
            v.render(wait=True, timeout=0.3)
        assert raised.value.code == 7
        assert "within 300 ms" in str(raised.value)
    finally:
        os.kill(server.process.pid, signal.SIGCONT)
