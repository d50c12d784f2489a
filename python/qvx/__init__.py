"""qvx: draw polylines and point sets in the QVX render server.

    import numpy as np, qvx
    v = qvx.connect()                      # starts the server when none serves
    v.polyline(np.random.rand(100, 3), colour=(1, 0.8, 0.1))
    v.render()

numpy arrays in, named keyword options, qvx.Error (with .code) on failure,
nothing printed. `python3 -m qvx serve|info|view` runs a server, tells what a
queue holds, and shows point and mesh files. docs/client.md has it all."""

from . import _qvx
from ._qvx import *  # noqa: F401,F403  (every public name of the extension)
from ._qvx import DEFAULT_QUEUE, Error, Viewer, __version__
from ._keywords import checked

# Every call of the extension, with argument errors that name the nearest
# keyword instead of printing the arrays (pybind11's TypeError lists them).
for _name in dir(Viewer):
    _attribute = getattr(Viewer, _name)
    if not _name.startswith("_") and callable(_attribute) and not isinstance(_attribute, property):
        setattr(Viewer, _name, checked(_attribute, f"Viewer.{_name}", method=True))
for _name in dir(_qvx):
    _attribute = getattr(_qvx, _name)
    if (not _name.startswith("_") and callable(_attribute) and not isinstance(_attribute, type)):
        globals()[_name] = checked(_attribute, _name)
del _name, _attribute

try:
    Viewer.__module__ = "qvx"
except (AttributeError, TypeError):
    pass

__all__ = [name for name in dir(_qvx) if not name.startswith("_")] + ["__version__"]
