"""qvx: draw polylines and point sets in the QVX render server.

numpy arrays in, named keyword options, qvx.Error (with .code) on failure,
nothing printed. Every call of the module is here with its docstring;
python/tests/test_stubs.py checks them against the module."""

from types import TracebackType
from typing import Any, Optional, Sequence, Tuple, Type, Union

import numpy as np
import numpy.typing as npt

__version__: str
DEFAULT_QUEUE: str

Colour = Union[Tuple[float, float, float], Sequence[float], npt.ArrayLike]
Vector3 = Union[Tuple[float, float, float], Sequence[float], npt.ArrayLike]

class Error(Exception):
    """A viewer call that failed: .code is the queue's result code (1 the viewer
    is closed, 3 the server cannot draw or write the picture, 7 the queue stayed
    full or a wait timed out, 8 a bad argument, 11 no server, 12 cancelled, 13
    the server was restarted, 14 it publishes no status, ...), str() the
    sentence that says what was and was not done."""

    code: int
    message: str
    def __init__(self, code: int, message: str) -> None:
        """An error with its result code and sentence."""

class Picture(np.ndarray):
    """A picture the server drew: an (H, W, 3) uint8 array, rows from the top.
    .render is the render it shows (the one asked for, or a later one).
    Shown inline by Jupyter; to_png() gives its PNG bytes."""

    render: int
    def __new__(cls, pixels: npt.ArrayLike, render: int = 0) -> "Picture":
        """The pixels as a Picture of that render."""
    def to_png(self) -> bytes:
        """The picture's PNG bytes (8-bit RGB)."""

class Viewer:
    """A connection to the render server on one queue; made by qvx.connect().
    May be shared by threads (their calls run one after another)."""

    @property
    def queue(self) -> str:
        """The queue's name."""
    @property
    def messages_sent(self) -> int:
        """How many messages this viewer has delivered."""
    @property
    def is_open(self) -> bool:
        """False once the viewer was closed."""
    @property
    def generation(self) -> int:
        """The server generation last seen (0: no status)."""
    def polyline(
        self,
        points: npt.ArrayLike,
        *,
        scalars: Optional[npt.ArrayLike] = None,
        vectors: Optional[npt.ArrayLike] = None,
        colours: Optional[npt.ArrayLike] = None,
        colors: Optional[npt.ArrayLike] = None,
        colour: Optional[Colour] = None,
        color: Optional[Colour] = None,
        line: bool = True,
        markers: bool = False,
        arrows: bool = False,
        width: Optional[float] = None,
        size_px: Optional[float] = None,
        name: Optional[str] = None,
        cmap: Optional[str] = None,
        range: Optional[Tuple[float, float]] = None,
        scale: Optional[str] = None,
        label: Optional[str] = None,
    ) -> int:
        """A polyline through points (N, 3); scalars (N,) colour it through the
        colour map cmap (coolwarm, viridis, magma, greys, hsv; None: coolwarm)
        over its own range, range=(lo, hi), or the named scale that this
        program's objects on it share (one range, one bar, titled by label=);
        colours (N, 3) in 0-1 colour each point; vectors (N, 3) are drawn as
        arrows with arrows=True. colour (None: white) where nothing else colours
        it; color= and colors= are the same keywords. width in scene units
        (None: the server's least). name= replaces this program's object of that
        name whole. Returns the object's id."""
    def polylines(
        self,
        points: npt.ArrayLike,
        offsets: npt.ArrayLike,
        *,
        scalars: Optional[npt.ArrayLike] = None,
        vectors: Optional[npt.ArrayLike] = None,
        colours: Optional[npt.ArrayLike] = None,
        colors: Optional[npt.ArrayLike] = None,
        colour: Optional[Colour] = None,
        color: Optional[Colour] = None,
        line: bool = True,
        markers: bool = False,
        arrows: bool = False,
        width: Optional[float] = None,
        size_px: Optional[float] = None,
        name: Optional[str] = None,
        cmap: Optional[str] = None,
        range: Optional[Tuple[float, float]] = None,
        scale: Optional[str] = None,
        label: Optional[str] = None,
    ) -> npt.NDArray[np.int32]:
        """K polylines in one call: polyline k runs over
        points[offsets[k]:offsets[k + 1]]; offsets (K + 1,) are whole numbers
        from 0 to len(points), never decreasing. The keywords as polyline's;
        with name= the K polylines are one group, which replaces this program's
        group of that name whole. Returns the K ids."""
    def points(
        self,
        points: npt.ArrayLike,
        *,
        scalars: Optional[npt.ArrayLike] = None,
        vectors: Optional[npt.ArrayLike] = None,
        colours: Optional[npt.ArrayLike] = None,
        colors: Optional[npt.ArrayLike] = None,
        colour: Optional[Colour] = None,
        color: Optional[Colour] = None,
        arrows: bool = False,
        size: Optional[float] = None,
        size_px: Optional[float] = None,
        name: Optional[str] = None,
        cmap: Optional[str] = None,
        range: Optional[Tuple[float, float]] = None,
        scale: Optional[str] = None,
        label: Optional[str] = None,
    ) -> int:
        """A marker at each of points (N, 3), coloured by scalars (through cmap,
        over range= or scale=) or colours (N, 3) when given; size is the
        markers' diameter in scene units, size_px in whole pixels (1 to 256)
        whatever their depth. name= replaces this program's object
        of that name whole. Returns the object's id."""
    def mesh(
        self,
        vertices: npt.ArrayLike,
        faces: npt.ArrayLike,
        *,
        scalars: Optional[npt.ArrayLike] = None,
        colours: Optional[npt.ArrayLike] = None,
        colour: Optional[Colour] = None,
        color: Optional[Colour] = None,
        range: Optional[Tuple[float, float]] = None,
        wireframe: bool = False,
        name: Optional[str] = None,
        cmap: Optional[str] = None,
        scale: Optional[str] = None,
        label: Optional[str] = None,
    ) -> int:
        """A surface of triangles: vertices (N, 3), faces (M, 3) of whole-number
        indices into vertices. scalars (N,) colour it through cmap over range
        (lo, hi), over the named scale= it shares with this program's other
        objects on it (one range, one bar titled by label=) or their own;
        colours (N, 3) from 0 to 1 colour each vertex; else colour (color).
        Both sides are lit; wireframe draws its edges. name= replaces this
        program's object of that name whole. Returns the object's id."""
    def label(
        self,
        position: Sequence[float],
        text: str,
        *,
        colour: Optional[Colour] = None,
        color: Optional[Colour] = None,
        size_px: Optional[float] = None,
        name: Optional[str] = None,
    ) -> int:
        """A text (at most 256 bytes as UTF-8) at position (x, y, z), facing the
        screen, hidden where something lies in front of its point; size_px its
        height in pixels (6 to 96; None: the server's). name= replaces this
        program's object of that name whole. Returns the object's id."""
    def remove(self, name: Union[str, int], *, owner: Optional[str] = None) -> None:
        """Removes this program's object (or group) of that name, or of the id a
        call returned; owner= the label of another program whose object of
        that name to remove."""
    def clear(self) -> None:
        """Removes every object of this program; other programs' objects, the
        camera and the background stay."""
    @property
    def owner(self) -> str:
        """How the server's overlay and log name this program."""
    @property
    def owner_key(self) -> int:
        """The 64-bit key every record of this viewer carries."""
    def camera(
        self,
        eye: Vector3,
        target: Vector3,
        near: float,
        far: float,
        up: Optional[Vector3] = None,
    ) -> None:
        """Look from eye at target; what lies nearer than near or farther than
        far is not drawn. up None: +y."""
    def background(self, colour: Colour) -> None:
        """The background colour, (r, g, b) from 0 to 1."""
    def render(self, *, wait: bool = False, timeout: float = 10.0) -> None:
        """Asks the server to draw the scene. wait=True returns once this render is
        drawn, and written when the server writes pictures (--image); qvx.Error at
        timeout seconds (code 7), when the server cannot draw or write it (3), was
        restarted (13) or publishes no status (14). Ctrl-C ends the wait."""
    def snapshot(self, *, timeout: float = 10.0) -> Picture:
        """Renders and returns the drawn picture as a qvx.Picture, an (H, W, 3)
        uint8 numpy array (the server's --size); errors as render(wait=True)."""
    def status(self) -> dict[str, Any]:
        """The server's status as a dict: generation, renders received, drawn and
        written, the scene's objects and points, ...; qvx.Error (14) for a server
        that publishes none."""
    def resend(self) -> None:
        """Sends again the background, objects and camera this viewer sent
        (connect with keep_sent=True), to a server that was restarted."""
    def close(self) -> None:
        """Detaches from the queue; a call in progress on another thread ends
        with qvx.Error (code 1, the viewer was closed). The scene stays on the
        server."""
    def cancel(self) -> None:
        """Ends the wait of the call in progress on another thread (or else the
        next call) with qvx.Error code 12; the viewer stays usable."""
    def __enter__(self) -> "Viewer":
        """The viewer itself, closed at the end of the with block."""
    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        """Closes the viewer."""

def connect(
    queue: str = "QVX Connection",
    *,
    start_server: bool = True,
    timeout: float = 5.0,
    server: Optional[str] = None,
    server_log: Optional[str] = None,
    send_timeout: float = 10.0,
    keep_sent: bool = False,
    owner: Optional[str] = None,
) -> Viewer:
    """Connects to the server on the queue and waits (up to timeout seconds)
    until it serves, starting it when start_server and none serves: server is
    the program (None: the QVX.exe installed beside this module, else QVX.exe on
    PATH), server_log the file for its output (None: nowhere). send_timeout: how
    long a message waits for room in a full queue. keep_sent: keep what is sent,
    so that resend() can send it again to a restarted server. owner: whose
    objects this viewer draws, as the server's overlay and log name them; the
    same owner= in another run or program shares its names (None: this
    connection's own, named by the script's name and the process id). Ctrl-C
    raises KeyboardInterrupt in every wait."""

def queue_state(queue: str = "QVX Connection") -> Optional[dict[str, Any]]:
    """What the queue's header says (block size, capacity, free and queued
    blocks, other clients attached, servers, messages sent and read, the longest
    message, served: whether a live server serves it), or None when no such
    queue exists."""
