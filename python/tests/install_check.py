#!/usr/bin/env python3
"""The installed module: `cmake --install BUILD --prefix P` into a fresh P,
then examples/demo.py under PYTHONPATH=P/lib/python3/dist-packages with no
server running, so that qvx.connect starts the server installed beside the
module (P/bin/QVX.exe) headless; the server's picture must appear.

    install_check.py BUILD_DIR EXAMPLE WORK_DIR
"""

import os
import shutil
import subprocess
import sys
import time


def main():
    build, example, work = sys.argv[1:4]
    prefix = os.path.join(work, "prefix")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    subprocess.run(["cmake", "--install", build, "--prefix", prefix], check=True,
                   stdout=subprocess.DEVNULL)
    packages = os.path.join(prefix, "lib", "python3", "dist-packages")
    image, pid_file = os.path.join(work, "demo.png"), os.path.join(work, "server.pid")
    env = dict(os.environ, PYTHONPATH=packages, QVX_SERVER_HEADLESS="1",
               QVX_SERVER_IMAGE=image, QVX_SERVER_EXIT_AFTER_RENDERS="1",
               QVX_SERVER_PIDFILE=pid_file)
    env.pop("QVX_TEST_SERVER", None)
    # Nothing on PATH to find: only the server beside the module can start.
    env["PATH"] = "/usr/bin:/bin"
    queue = f"QVX install check {os.getpid()}"
    run = subprocess.run([sys.executable, example, "--queue", queue], env=env,
                         capture_output=True, text=True, timeout=120)
    if run.returncode != 0 or run.stdout or run.stderr:
        print(f"the example exited {run.returncode}:\n{run.stdout}{run.stderr}")
        return 1
    end = time.monotonic() + 60
    while not os.path.exists(image) and time.monotonic() < end:
        time.sleep(0.05)
    if not os.path.exists(image):
        print(f"no picture at {image}")
        return 1
    server = ""
    if os.path.exists(pid_file):
        pid = int(open(pid_file).read().split()[0])
        try:
            server = os.readlink(f"/proc/{pid}/exe")
        except OSError:
            pass  # it stopped after its render already
    while os.path.exists(pid_file) and time.monotonic() < end:
        time.sleep(0.05)
    if server and not server.startswith(os.path.realpath(prefix)):
        print(f"the server that ran was {server}, not the installed one")
        return 1
    print(f"installed module imported from {packages}, drew {image}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
