"""python3 -m qvx: run a server, tell what a queue holds, show files.

    python3 -m qvx serve [--queue NAME] [--headless] [--image FILE] ...
    python3 -m qvx info [--queue NAME]
    python3 -m qvx view FILE... [--queue NAME] [--clear]
"""

import argparse
import os
import shutil
import sys

import numpy as np

import qvx

from . import _files


def server_program(given=None):
    """The server program: the one given, else the QVX.exe installed beside
    the package (P/bin, or a venv's bin), else QVX.exe on PATH; None when
    there is none."""
    if given:
        return given
    here = os.path.dirname(os.path.abspath(__file__))
    beside = os.path.normpath(os.path.join(here, "..", "..", "..", "..", "bin", "QVX.exe"))
    if os.path.isfile(beside) and os.access(beside, os.X_OK):
        return beside
    return shutil.which("QVX.exe")


# The server's own options that `serve` passes on (QVX.exe --help).
SERVER_OPTIONS = [
    ("--queue", "NAME", "queue to serve (default \"QVX Connection\")"),
    ("--image", "FILE", "on every render, write the scene as a PNG to FILE (a pattern such as "
                        "'frames/%%05d.png' writes one file per render)"),
    ("--size", "WxH", "the picture's size (default 1280x960)"),
    ("--trace", "FILE", "write one line per message received to FILE"),
    ("--pid-file", "FILE", "write the server's process id to FILE once serving"),
    ("--capacity", "N", "queue blocks, 64 to 1048576"),
    ("--block-size", "N", "bytes per block, rounded up to a multiple of 128"),
    ("--exit-after-renders", "N", "stop cleanly after the Nth render request"),
]
SERVER_FLAGS = [
    ("--headless", "open no window, even where a display is there"),
    ("--no-preview", "leave the character picture out of the log"),
    ("--log-frames", "log each frame the window draws"),
]


def serve(args):
    program = server_program(args.server)
    if program is None:
        print("qvx serve: no QVX.exe beside the module or on PATH (give --server)",
              file=sys.stderr)
        return 1
    line = [program]
    for option, _, _ in SERVER_OPTIONS:
        value = getattr(args, option[2:].replace("-", "_"))
        if value is not None:
            line += [option, value]
    for flag, _ in SERVER_FLAGS:
        if getattr(args, flag[2:].replace("-", "_")):
            line.append(flag)
    sys.stdout.flush()
    # The server in this process's place: its output, exit status and
    # Ctrl-C are the command's own.
    os.execv(program, line)
    return 1  # not reached


def info(args):
    program = server_program(args.server)
    print(f"qvx {qvx.__version__}")
    print(f"server program: {program or 'none found (not beside the module, not on PATH)'}")
    state = qvx.queue_state(args.queue)
    print(f"queue: '{args.queue}'")
    if state is None:
        print("  no such queue: no server has served it since the last one ended")
        return 0
    print(f"  served: {'yes' if state['served'] else 'no (no live server attached)'}")
    print(f"  blocks: {state['capacity']} of {state['block_size']} bytes, "
          f"{state['free_blocks']} free, {state['queued_blocks']} queued")
    print(f"  messages: {state['messages_sent']} sent, {state['messages_read']} read, "
          f"longest {state['longest_message']} bytes")
    print(f"  attached: {state['servers']} server(s), {state['clients']} other client(s)")
    if not state["served"]:
        return 0
    try:
        with qvx.connect(queue=args.queue, start_server=False, timeout=1.0) as v:
            status = v.status()
    except qvx.Error as e:
        print(f"status: {e}")
        return 0
    print("status:")
    for key, value in status.items():
        print(f"  {key}: {value}")
    return 0


def view(args):
    drawables = []
    for path in args.files:
        try:
            drawables.append(_files.read(path))
        except Exception as e:  # a reader's own error, with the file named
            print(f"qvx view: cannot read {path}: {e}", file=sys.stderr)
            return 1
    with qvx.connect(queue=args.queue, start_server=not args.no_start,
                     server=args.server, timeout=args.timeout) as v:
        if args.clear:
            v.clear()
        for d in drawables:
            scalars = d.scalars if d.scalars is not None and len(d.scalars) else None
            if d.polyline_count:
                points = d.points[d.indices]
                v.polylines(points, d.offsets,
                            scalars=scalars[d.indices] if scalars is not None else None)
            else:
                v.points(d.points, scalars=scalars)
            what = f"{d.polyline_count} polylines over" if d.polyline_count else "points:"
            print(f"{d.path}: {what} {len(d.points)} points")
        low, high = _files.bounds(drawables)
        centre = (low + high) / 2
        radius = max(float(np.linalg.norm(high - low)) / 2, 1e-6)
        distance = 3 * radius
        eye = centre + distance * np.array([0.0, -0.83205, 0.5547])  # (0, -3, 2) made unit
        v.camera(eye=tuple(eye), target=tuple(centre), near=max(distance - 2 * radius, distance * 0.01),
                 far=distance + 2 * radius, up=(0.0, 0.0, 1.0))
        v.render()
    return 0


def parser():
    p = argparse.ArgumentParser(prog="python3 -m qvx", description=__doc__.splitlines()[0])
    commands = p.add_subparsers(dest="command", required=True)

    runs = "run the render server in the foreground, with its own options"
    s = commands.add_parser("serve", help=runs, description=runs)
    for option, metavar, text in SERVER_OPTIONS:
        s.add_argument(option, metavar=metavar, help=text)
    for flag, text in SERVER_FLAGS:
        s.add_argument(flag, action="store_true", help=text)
    s.add_argument("--server", metavar="PROGRAM", help="the server program (default: the "
                   "QVX.exe beside the module, else on PATH)")
    s.set_defaults(run=serve)

    tells = "the server program, the queue and its state"
    i = commands.add_parser("info", help=tells, description=tells)
    i.add_argument("--queue", default=qvx.DEFAULT_QUEUE, help="the queue (default %(default)r)")
    i.add_argument("--server", metavar="PROGRAM", help="the server program to name")
    i.set_defaults(run=info)

    shows = ("show point and mesh files: PLY, OBJ, STL, VTK, VTU (through meshio), CSV, XYZ "
             "(x y z per line, a fourth column as the scalar); faces and lines are drawn as "
             "their outlines, files without them as points; the camera frames them all")
    v = commands.add_parser("view", help=shows, description=shows)
    v.add_argument("files", nargs="+", metavar="FILE", help="the files to show")
    v.add_argument("--queue", default=qvx.DEFAULT_QUEUE, help="the queue (default %(default)r)")
    v.add_argument("--server", metavar="PROGRAM", help="the server to start when none serves")
    v.add_argument("--no-start", action="store_true", help="start no server")
    v.add_argument("--clear", action="store_true", help="clear the scene first")
    v.add_argument("--timeout", type=float, default=10.0,
                   help="seconds to wait for a server (default %(default)s)")
    v.set_defaults(run=view)
    return p


def main(argv=None):
    args = parser().parse_args(argv)
    try:
        return args.run(args)
    except qvx.Error as e:
        print(f"qvx {args.command}: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130


if __name__ == "__main__":
    sys.exit(main())
