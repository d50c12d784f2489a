#!/usr/bin/env python3
"""`pip install --no-build-isolation .` into a fresh venv, from Debian's build
tools alone: the source (without build folders) copied to WORK_DIR/source,
a venv made with --system-site-packages (numpy, setuptools and wheel from
Debian), pip run with no package index, and then, from the venv alone (no
PYTHONPATH, PATH only the venv's bin and the system's): qvx.__version__, the
stubs and py.typed installed, `qvx info`, and a viewer that starts the venv's
own QVX.exe headless and draws a picture.

    pip_install_check.py SOURCE_DIR WORK_DIR
"""

import os
import shutil
import subprocess
import sys
import time

DRAW = """
import numpy as np, qvx, sys
with qvx.connect(queue=sys.argv[1], timeout=20.0) as v:
    v.polyline(np.column_stack([np.cos(np.arange(50)), np.sin(np.arange(50)), np.zeros(50)]),
               colour=(1.0, 0.5, 0.0))
    v.camera(eye=(0, 0, 5), target=(0, 0, 0), near=1, far=10)
    v.render()
print(qvx.__version__)
"""


def main():
    source, work = sys.argv[1:3]
    shutil.rmtree(work, ignore_errors=True)
    copy = os.path.join(work, "source")
    shutil.copytree(source, copy, ignore=shutil.ignore_patterns(
        ".git", "build", "*.egg-info", "__pycache__"))
    venv = os.path.join(work, "venv")
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", venv], check=True)
    bin_dir = os.path.join(venv, "bin")
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "QVX_"))}
    env["PATH"] = f"{bin_dir}:/usr/bin:/bin"
    started = time.monotonic()
    pip = subprocess.run([os.path.join(bin_dir, "pip"), "install", "--no-build-isolation",
                          "--no-index", "--no-cache-dir", copy],
                         env=env, cwd=work, capture_output=True, text=True, timeout=1800)
    if pip.returncode != 0:
        print(f"pip install failed ({pip.returncode}):\n{pip.stdout}{pip.stderr}")
        return 1
    print(f"pip install took {time.monotonic() - started:.0f} s")
    python = os.path.join(bin_dir, "python")
    found = subprocess.run([python, "-c", "import os, qvx; d = os.path.dirname(qvx.__file__); "
                            "print(qvx.__version__, d, sorted(os.listdir(d)))"],
                           env=env, cwd=work, capture_output=True, text=True)
    print(found.stdout.strip())
    if found.returncode != 0 or "site-packages" not in found.stdout:
        print(f"the installed package was not imported:\n{found.stderr}")
        return 1
    for needed in ("__init__.pyi", "py.typed", "__main__.py"):
        if needed not in found.stdout:
            print(f"{needed} was not installed")
            return 1

    queue = f"QVX pip check {os.getpid()}"
    info = subprocess.run([os.path.join(bin_dir, "qvx"), "info", "--queue", queue], env=env,
                          cwd=work, capture_output=True, text=True)
    if info.returncode != 0 or f"server program: {os.path.join(bin_dir, 'QVX.exe')}" not in info.stdout:
        print(f"qvx info:\n{info.stdout}{info.stderr}")
        return 1

    image, pid_file = os.path.join(work, "drawn.png"), os.path.join(work, "server.pid")
    draw_env = dict(env, QVX_SERVER_HEADLESS="1", QVX_SERVER_IMAGE=image,
                    QVX_SERVER_EXIT_AFTER_RENDERS="1", QVX_SERVER_PIDFILE=pid_file)
    draw = subprocess.run([python, "-c", DRAW, queue], env=draw_env, cwd=work,
                          capture_output=True, text=True, timeout=120)
    server = ""
    end = time.monotonic() + 60
    while not os.path.exists(image) and time.monotonic() < end:
        if not server and os.path.exists(pid_file):
            try:
                server = os.readlink(f"/proc/{int(open(pid_file).read().split()[0])}/exe")
            except (OSError, ValueError, IndexError):
                pass
        time.sleep(0.02)
    while os.path.exists(pid_file) and time.monotonic() < end:
        time.sleep(0.05)
    if draw.returncode != 0 or not os.path.exists(image):
        print(f"the draw exited {draw.returncode}, picture {os.path.exists(image)}:\n"
              f"{draw.stdout}{draw.stderr}")
        return 1
    if server and not server.startswith(os.path.realpath(venv)):
        print(f"the server that ran was {server}, not the venv's")
        return 1
    print(f"the venv's module drew {image} through {server or 'its server'}")
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
