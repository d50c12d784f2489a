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

from . import _files, _keywords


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


# What the scene holds at most in all (docs/server.md, "Limits"): `view`
# refuses files that would pass it before it sends anything.
SCENE_OBJECTS = 65536
SCENE_POINTS = 4194304
SCENE_TRIANGLES = 4194304


def _taking(call, **options):
    """The options that are not None and that `call` takes (a module without
    names or shared scales draws the files all the same)."""
    known = _keywords.parameters(getattr(call, "__wrapped__", call))
    return {k: v for k, v in options.items() if v is not None and k in known}


def _plan(d):
    """What file d sends: (objects, points, triangles), its summary line."""
    objects = (1 if len(d.triangles) else 0) + d.polyline_count + (1 if len(d.lone) else 0)
    points = (len(d.points) if len(d.triangles) else 0) + len(d.indices) + len(d.lone)
    def count(n, one, many):
        return f"{n:,} {one if n == 1 else many}"

    parts = []
    if len(d.triangles):
        parts.append(f"{count(len(d.triangles), 'triangle', 'triangles')} over "
                     f"{count(len(d.points), 'vertex', 'vertices')}")
    if d.polyline_count:
        parts.append(count(d.polyline_count, "line", "lines"))
    if len(d.lone):
        parts.append(count(len(d.lone), "point", "points"))
    line = f"{d.path}: {', '.join(parts) or 'nothing to draw'}"
    if d.scalar_name is not None:
        line += f", coloured by {d.scalar_name}"
    return (objects, points, len(d.triangles)), line


def _refusal(drawables, plans):
    """The sentence that refuses files passing the scene's limits, or None."""
    for what, limit, k in (("objects", SCENE_OBJECTS, 0), ("points", SCENE_POINTS, 1),
                           ("triangles", SCENE_TRIANGLES, 2)):
        total = sum(p[k] for p in plans)
        if total > limit:
            biggest = max(range(len(plans)), key=lambda i: plans[i][k])
            return (f"{total:,} {what} in all ({drawables[biggest].path} alone "
                    f"{plans[biggest][k]:,}) pass the scene's limit of {limit:,} {what}; "
                    f"nothing was sent")
    return None


def _draw(v, d, scale, label):
    """Sends file d: its triangles as a mesh, its lines as polylines, its lone
    points as points, named after the file."""
    scalars = d.scalars
    shared = {"scale": label, "label": label} if scale is not None and scalars is not None else {}
    # A file of one kind is named as the file; one of several kinds names
    # each kind's object after it as well.
    several = sum(1 for n in (len(d.triangles), d.polyline_count, len(d.lone)) if n) > 1

    def options(call, suffix):
        named = d.path + (f" {suffix}" if several else "")
        chosen = _taking(call, name=named, **shared)
        if scalars is not None and "scale" not in chosen and scale is not None:
            chosen.update(_taking(call, range=scale))
        return chosen

    if len(d.triangles):
        v.mesh(d.points, d.triangles, scalars=scalars, **options(v.mesh, "faces"))
    if d.polyline_count:
        v.polylines(d.points[d.indices], d.offsets,
                    scalars=scalars[d.indices] if scalars is not None else None,
                    **options(v.polylines, "lines"))
    if len(d.lone):
        v.points(d.points[d.lone], scalars=scalars[d.lone] if scalars is not None else None,
                 **options(v.points, "points"))


def view(args):
    drawables = []
    for path in args.files:
        try:
            drawables.append(_files.read(path))
        except Exception as e:  # a reader's own error, with the file named
            print(f"qvx view: cannot read {path}: {e}", file=sys.stderr)
            return 1
    plans = [_plan(d) for d in drawables]
    refused = _refusal(drawables, [p for p, _ in plans])
    if refused:
        print(f"qvx view: {refused}", file=sys.stderr)
        return 1
    # One colour scale over every file's scalars, titled by their names.
    scale = _files.scalar_range(drawables)
    if scale is not None and not scale[0] < scale[1]:
        scale = None  # one value only: each object over its own
    names = list(dict.fromkeys(d.scalar_name for d in drawables if d.scalar_name is not None))
    label = ", ".join(names) if names else None
    with qvx.connect(queue=args.queue, start_server=not args.no_start,
                     server=args.server, timeout=args.timeout) as v:
        if args.clear:
            v.clear()
        for k, (d, (_, line)) in enumerate(zip(drawables, plans)):
            try:
                _draw(v, d, scale, label)
            except qvx.Error as e:
                message = " ".join(str(e).split())
                shown = f" ({k} file(s) before it shown)" if k else ""
                print(f"qvx view: {d.path}: {message}{shown}", file=sys.stderr)
                return 1
            print(line)
        if scale is not None:
            print(f"colour scale {label}: {scale[0]:g} to {scale[1]:g}")
        low, high = _files.bounds(drawables)
        centre = (low + high) / 2
        radius = max(float(np.linalg.norm(high - low)) / 2, 1e-6)
        # Far enough that the sphere around every point fits the picture's
        # height (the server's field of view is 25 degrees top to bottom),
        # with a tenth to spare.
        distance = 1.1 * radius / np.sin(np.radians(12.5))
        eye = centre + distance * np.array([0.0, -0.83205, 0.5547])  # (0, -3, 2) made unit
        v.camera(eye=tuple(eye), target=tuple(centre), near=distance - 1.5 * radius,
                 far=distance + 1.5 * radius, up=(0.0, 0.0, 1.0))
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
             "(x y z per line, a fourth column as the scalar); faces are drawn as meshes "
             "(quads and polygons split into triangles), lines as polylines, lone points as "
             "points, coloured by a scalar per point on one scale over all files; the camera "
             "frames them all")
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
