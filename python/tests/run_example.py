#!/usr/bin/env python3
"""Runs one example against a headless server of its own and checks its picture.

    run_example.py NAME PROGRAM WORK_DIR

Starts QVX.exe (from QVX_TEST_SERVER) on a queue of its own with
--headless --image WORK_DIR/NAME.png --exit-after-renders 1, runs PROGRAM
(a Python script under this interpreter, or a program) with --queue NAME,
waits for the server to stop after the example's render, and checks the
picture by its pixels as NAME's check says. Exits 0 when it holds, 1 with
the reason otherwise; the picture is kept in WORK_DIR.
"""

import os
import subprocess
import sys
import threading
import time

import numpy as np

WIDTH, HEIGHT = 640, 480

# The server stops once this script's main thread has ended, whatever
# becomes of the script.
os.environ.setdefault("QVX_SERVER_END_WITH_THREAD", str(threading.main_thread().native_id))


def read_rgb(path):
    """The picture as an array (HEIGHT, WIDTH, 3) of uint8, through ImageMagick."""
    raw = subprocess.run(["convert", "png:" + path, "-depth", "8", "rgb:-"],
                         check=True, capture_output=True).stdout
    return np.frombuffer(raw, dtype=np.uint8).reshape(HEIGHT, WIDTH, 3)


def near(picture, colour, tolerance=40):
    """Which pixels lie within tolerance of colour in each channel."""
    return np.all(np.abs(picture.astype(int) - np.array(colour)) <= tolerance, axis=2)


def check_demo(picture):
    # The three helices seen from above: a ring around the middle, with the
    # colour map's blue and red, the yellow arrows, and the default
    # background inside the ring and in the corners.
    problems = []
    background = (38, 41, 48)
    for name, (y, x) in {"middle": (HEIGHT // 2, WIDTH // 2), "corner": (5, 5)}.items():
        if not near(picture[y:y + 1, x:x + 1], background, 6).all():
            problems.append(f"the {name} is {picture[y, x].tolist()}, not the background")
    yy, xx = np.mgrid[0:HEIGHT, 0:WIDTH]
    r = np.hypot(yy - HEIGHT / 2, xx - WIDTH / 2)
    ring = (r > 0.30 * HEIGHT) & (r < 0.48 * HEIGHT)
    for name, colour, least in [("blue", (59, 76, 192), 100), ("red", (180, 4, 38), 100),
                                ("yellow", (255, 255, 25), 100)]:
        count = int((near(picture, colour) & ring).sum())
        if count < least:
            problems.append(f"{count} {name} pixels on the ring, fewer than {least}")
    # Left of the server's own marks at the right edge (colour bars, axes).
    outside = ~ring & (np.abs(xx - WIDTH / 2) < 0.4 * WIDTH)
    drawn = ~near(picture, background, 6) & outside
    if drawn.sum() > 0.01 * drawn.size:
        problems.append(f"{int(drawn.sum())} pixels drawn off the ring")
    return problems


def check_coastlines(picture):
    # The near half of the globe: coastlines coloured by latitude on one
    # scale and yellow site markers on the example's background, all within
    # the globe's disc (a radius of 10 seen from 60: 180 pixels at this
    # size). On one scale the north is the map's red end and the south its
    # blue; each coastline over its own range would be red and blue at
    # both ends alike.
    problems = []
    background = (5, 13, 38)
    if not near(picture[5:6, 5:6], background, 4).all():
        problems.append(f"the corner is {picture[5, 5].tolist()}, not the example's background")
    if int(near(picture, (255, 230, 0), 50).sum()) < 100:
        problems.append("fewer than 100 yellow site pixels")
    p = picture.astype(int)
    globe = p[:, WIDTH // 2 - 200:WIDTH // 2 + 200]
    red = (globe[..., 0] > globe[..., 2] + 40) & (globe[..., 0] > 110) & (globe[..., 1] < 150)
    blue = (globe[..., 2] > globe[..., 0] + 40) & (globe[..., 2] > 110)
    north, south = slice(0, HEIGHT // 3), slice(2 * HEIGHT // 3, HEIGHT)
    for name, ok, wrong in [("north", red[north].sum(), blue[north].sum()),
                            ("south", blue[south].sum(), red[south].sum())]:
        if ok < 150 or wrong * 5 > ok:
            problems.append(f"the {name}'s coasts: {int(ok)} pixels of its end of the scale, "
                            f"{int(wrong)} of the other's")
    yy, xx = np.mgrid[0:HEIGHT, 0:WIDTH]
    # Left of the server's own marks at the right edge (colour bars, axes).
    outside = (np.hypot(yy - HEIGHT / 2, xx - WIDTH / 2) > 195) & (np.abs(xx - WIDTH / 2) < 0.3 * WIDTH)
    drawn = int((~near(picture, background, 6) & outside).sum())
    if drawn > 0:
        problems.append(f"{drawn} pixels drawn outside the globe")
    return problems


def check_surface(picture):
    # The height field seen at a slant fills the middle of the picture,
    # lit, in the colour map's colours: its crest and rim red, its trough
    # blue; the background only above its far edge.
    problems = []
    background = (38, 41, 48)
    middle = picture[HEIGHT // 4:3 * HEIGHT // 4, WIDTH // 8:5 * WIDTH // 8]
    bare = int(near(middle, background, 6).sum())
    if bare > 0:
        problems.append(f"{bare} background pixels in the middle: the surface has holes")
    red = (picture[..., 0].astype(int) > picture[..., 2].astype(int) + 30)
    blue = (picture[..., 2].astype(int) > picture[..., 0].astype(int) + 30)
    for name, mask, least in [("red", red, 8000), ("blue", blue, 4000)]:
        if int(mask.sum()) < least:
            problems.append(f"{int(mask.sum())} {name} pixels, fewer than {least}")
    return problems


def check_globe(picture):
    # An opaque ocean-blue globe, coastlines on it coloured by latitude (the
    # map's red end in the north), the labels of the cities on the near side
    # and none of those on the far side, which the globe hides.
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples"))
    import globe
    problems = []
    if not near(picture[5:6, 5:6], (5, 5, 13), 4).all():
        problems.append(f"the corner is {picture[5, 5].tolist()}, not the example's background")
    p = picture.astype(int)
    focal = (HEIGHT / 2) / np.tan(np.radians(12.5))
    yy, xx = np.mgrid[0:HEIGHT, 0:WIDTH]
    disc = np.hypot(yy - HEIGHT / 2, xx - WIDTH / 2) < 0.95 * focal * globe.RADIUS / globe.EYE
    ocean = (p[..., 2] > p[..., 0] + 40) & disc
    if ocean.sum() < 0.5 * disc.sum():
        problems.append(f"{int(ocean.sum())} of the disc's {int(disc.sum())} pixels are ocean")
    red = (p[..., 0] > p[..., 2] + 30) & (p[..., 0] > 120)
    if int(red[:HEIGHT // 2].sum()) < 100:
        problems.append(f"{int(red[:HEIGHT // 2].sum())} red coast pixels in the north")
    label = (p[..., 0] > 200) & (p[..., 1] > 200) & (p[..., 2] > 150)
    for name, lon, lat in globe.CITIES:
        x, y, z = globe.on_globe(np.array([lon]), np.array([lat]), lift=1.01)[0]
        px = WIDTH / 2 + focal * x / (globe.EYE - z)
        py = HEIGHT / 2 - focal * y / (globe.EYE - z)
        if not (0 <= px < WIDTH - 60 and 8 <= py < HEIGHT - 8):
            continue
        # The text beside the point, and the dot on it.
        text = int(label[int(py) - 8:int(py) + 8, int(px):int(px) + 60].sum())
        dot = int(label[int(py) - 3:int(py) + 4, int(px) - 3:int(px) + 4].sum())
        if z > 0 and (text < 20 or dot < 4):
            problems.append(f"the label of {name} (near side) shows {text} + {dot} pixels")
        if z < 0 and dot > 0:
            problems.append(f"the dot of {name} (far side) shows {dot} pixels")
    return problems


CHECKS = {"demo": check_demo, "coastlines": check_coastlines, "surface": check_surface,
          "globe": check_globe}


def main():
    name, program, work = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(work, exist_ok=True)
    image = os.path.join(work, name + ".png")
    if os.path.exists(image):
        os.remove(image)
    queue = f"QVX example {name} {os.getpid()}"
    server = subprocess.Popen(
        [os.environ["QVX_TEST_SERVER"], "--queue", queue, "--headless", "--no-preview",
         "--image", image, "--size", f"{WIDTH}x{HEIGHT}", "--exit-after-renders", "1"],
        stdout=subprocess.PIPE, stderr=open(os.path.join(work, name + ".log"), "w"), text=True)
    try:
        ready = server.stdout.readline()
        if not ready.startswith("QVX server ready"):
            print(f"{name}: the server did not start: {ready!r}")
            return 1
        command = [sys.executable, program] if program.endswith(".py") else [program]
        run = subprocess.run(command + ["--queue", queue], capture_output=True, text=True,
                             timeout=120)
        if run.returncode != 0:
            print(f"{name}: the example exited {run.returncode}:\n{run.stdout}{run.stderr}")
            return 1
        if run.stdout or run.stderr:
            print(f"{name}: the example printed:\n{run.stdout}{run.stderr}")
            return 1
        code = server.wait(timeout=60)
        if code != 0:
            print(f"{name}: the server exited {code}")
            return 1
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()
    problems = CHECKS[name](read_rgb(image))
    for p in problems:
        print(f"{name}: {p} (picture: {image})")
    if not problems:
        print(f"{name}: picture {image} holds")
    return 1 if problems else 0


if __name__ == "__main__":
    started = time.monotonic()
    sys.exit(main())
