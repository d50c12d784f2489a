// qvx_module.cpp: the extension qvx._qvx over qvx::Viewer, which the package
// qvx (python/qvx/__init__.py) presents as qvx.
//
//   import numpy as np, qvx
//   v = qvx.connect(queue="QVX Connection", start_server=True, timeout=5.0)
//   i = v.polyline(np.zeros((100, 3)), colour=(1, 0.8, 0.1), width=0.05)
//   v.render()
//
// Arrays of positions and vectors are numpy arrays of shape (N, 3), float32
// (taken as they are when C-contiguous) or anything numpy turns into
// float64; scalars have shape (N,). No Python code runs per point: the
// arrays go to the viewer as one view each, and the sends run without the
// interpreter lock. A failure raises qvx.Error, whose .code is the queue's
// result code and whose text is the viewer's sentence.
//
// Threads and Ctrl-C: a Viewer may be shared by Python threads; the C++
// viewer serialises their calls, and close() from one thread ends another's
// send with qvx.Error (code 1, "the viewer was closed"). Every call into the
// viewer goes through without_gil(): the interpreter lock is let go for the
// call (so no thread holds it while it waits for the viewer's lock), and
// every wait of the viewer asks look_for_signals(), which runs Python's
// signal handlers on the main thread; a handler that raises (Ctrl-C's
// KeyboardInterrupt) ends the wait, and without_gil() raises it.
//
// Sections: qvx.Error; calls without the interpreter lock; arrays into
// views; the style keywords; the module.

#include <pybind11/eval.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "viewer/viewer.h"
#include "xqueue/xqueue.h"

namespace py = pybind11;

namespace {

// ---------------------------------------------------------------------------
// qvx.Error

// Thrown inside the module and turned into qvx.Error at the boundary.
struct ViewerFailure {
  int code;
  std::string message;
};

py::object error_type;  // qvx.Error, made when the module loads

[[noreturn]] void raise(const qvx::Error& error) {
  throw ViewerFailure{to_int(error.code()), error.message()};
}
[[noreturn]] void raise_bad(std::string message) {
  throw ViewerFailure{to_int(XQueueResult::BadArgument), std::move(message)};
}

void check(const qvx::Error& error) {
  if (error) raise(error);
}

// ---------------------------------------------------------------------------
// Calls without the interpreter lock

// The viewer's stop check: runs the signal handlers that are due (only the
// main thread runs them; elsewhere this is false at once). A handler's
// exception stays set on this thread for without_gil() to raise.
bool look_for_signals() {
  const PyGILState_STATE state = PyGILState_Ensure();
  const bool raised = PyErr_CheckSignals() != 0;
  PyGILState_Release(state);
  return raised;
}

// Runs call() (a viewer call, or any wait that asks look_for_signals())
// without the interpreter lock, then raises what a signal handler raised
// meanwhile. Every call of the module into the viewer goes through here.
template <typename Call>
auto without_gil(Call&& call) -> decltype(call()) {
  auto result = [&] {
    py::gil_scoped_release unlocked;
    return call();
  }();
  if (PyErr_Occurred() != nullptr) throw py::error_already_set();
  return result;
}

// ---------------------------------------------------------------------------
// Arrays into views

// A numpy array of N points of three coordinates, held while the viewer
// reads it.
struct PointArray {
  py::array array;  // keeps the data alive
  qvx::Points3 view;
};

std::string shape_text(const py::array& a) {
  std::string text = "(";
  for (py::ssize_t d = 0; d < a.ndim(); ++d) {
    if (d > 0) text += ", ";
    text += std::to_string(a.shape(d));
  }
  return text + (a.ndim() == 1 ? ",)" : ")");
}

bool is_float32(const py::handle& object) {
  return py::isinstance<py::array>(object) &&
         py::reinterpret_borrow<py::array>(object).dtype().is(py::dtype::of<float>());
}

// Only real numbers are taken: an array (or a list numpy makes one of) of
// complex numbers, strings, objects or booleans is refused with its type,
// rather than cast (numpy would drop imaginary parts or parse texts).
void check_real(const py::handle& object, const char* name, const char* shape) {
  const py::array as_array = py::array::ensure(object);
  if (!as_array) {
    PyErr_Clear();
    raise_bad(std::string(name) + " must be an array of numbers of shape " + shape);
  }
  const char kind = as_array.dtype().kind();
  if (kind != 'f' && kind != 'i' && kind != 'u') {
    raise_bad(std::string(name) + " must be an array of real numbers (floats or integers) of "
              "shape " + shape + ", not of " + py::str(as_array.dtype()).cast<std::string>());
  }
}

// float32 stays float32 (copied only when not C-contiguous); everything
// else goes through numpy's conversion to float64.
py::array numbers_of(const py::handle& object) {
  if (is_float32(object)) {
    return py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(object);
  }
  return py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(object);
}

PointArray point_array(const py::handle& object, const char* name) {
  check_real(object, name, "(N, 3)");
  PointArray out;
  out.array = numbers_of(object);
  if (!out.array) {
    PyErr_Clear();
    raise_bad(std::string(name) + " must be an array of numbers of shape (N, 3)");
  }
  if (out.array.ndim() != 2 || out.array.shape(1) != 3) {
    raise_bad(std::string(name) + " must be an array of shape (N, 3), not " +
              shape_text(out.array));
  }
  const auto n = static_cast<std::size_t>(out.array.shape(0));
  out.view = out.array.dtype().is(py::dtype::of<float>())
                 ? qvx::Points3::of_floats(static_cast<const float*>(out.array.data()), n)
                 : qvx::Points3::of_doubles(static_cast<const double*>(out.array.data()), n);
  return out;
}

struct ValueArray {
  py::array array;
  qvx::Values view;
};

ValueArray value_array(const py::handle& object, const char* name) {
  check_real(object, name, "(N,)");
  ValueArray out;
  out.array = numbers_of(object);
  if (!out.array) {
    PyErr_Clear();
    raise_bad(std::string(name) + " must be an array of numbers of shape (N,)");
  }
  if (out.array.ndim() != 1) {
    raise_bad(std::string(name) + " must be an array of shape (N,), not " + shape_text(out.array));
  }
  const auto n = static_cast<std::size_t>(out.array.shape(0));
  if (out.array.dtype().is(py::dtype::of<float>())) {
    out.view = qvx::Values(std::span<const float>(static_cast<const float*>(out.array.data()), n));
  } else {
    out.view = qvx::Values(std::span<const double>(static_cast<const double*>(out.array.data()), n));
  }
  return out;
}

// The geometry of one call, with the arrays it holds.
struct GeometryArrays {
  PointArray positions;
  std::optional<ValueArray> scalars;
  std::optional<PointArray> vectors;
  std::optional<PointArray> colours;
  qvx::Geometry geometry() const {
    return qvx::Geometry{positions.view, scalars ? scalars->view : qvx::Values(),
                         vectors ? vectors->view : qvx::Points3(),
                         colours ? colours->view : qvx::Points3()};
  }
};

// `colours` and `colors` are one keyword in two spellings.
py::object either(const py::object& a, const py::object& b, const char* name) {
  if (!a.is_none() && !b.is_none()) {
    raise_bad(std::string("give ") + name + " once (in one of its two spellings)");
  }
  return a.is_none() ? b : a;
}

GeometryArrays geometry_of(const py::handle& points, const py::object& scalars,
                           const py::object& vectors, const py::object& colours) {
  GeometryArrays g{point_array(points, "points"), std::nullopt, std::nullopt, std::nullopt};
  if (!scalars.is_none()) g.scalars = value_array(scalars, "scalars");
  if (!vectors.is_none()) g.vectors = point_array(vectors, "vectors");
  if (!colours.is_none()) g.colours = point_array(colours, "colours");
  return g;
}

// ---------------------------------------------------------------------------
// The style keywords

qvx::Rgb colour_of(const py::object& colour, const char* name) {
  std::vector<double> parts;
  try {
    parts = colour.cast<std::vector<double>>();
  } catch (const py::cast_error&) {
    raise_bad(std::string(name) + " must be three numbers (r, g, b) from 0 to 1");
  }
  if (parts.size() != 3) {
    raise_bad(std::string(name) + " must be three numbers (r, g, b) from 0 to 1, not " +
              std::to_string(parts.size()));
  }
  return qvx::Rgb{static_cast<float>(parts[0]), static_cast<float>(parts[1]),
                  static_cast<float>(parts[2])};
}

qvx::Vec3 vec3_of(const py::object& value, const char* name) {
  std::vector<double> parts;
  try {
    parts = value.cast<std::vector<double>>();
  } catch (const py::cast_error&) {
    raise_bad(std::string(name) + " must be three numbers (x, y, z)");
  }
  if (parts.size() != 3) raise_bad(std::string(name) + " must be three numbers (x, y, z)");
  return qvx::Vec3{parts[0], parts[1], parts[2]};
}

// The keywords every drawing call shares besides its style: the name and
// how scalars are coloured.
struct Naming {
  py::object name, cmap, range, scale, label;
};

std::string text_of(const py::object& value, const char* name) {
  if (!py::isinstance<py::str>(value)) raise_bad(std::string(name) + " must be a str");
  return value.cast<std::string>();
}

void apply_naming(const Naming& n, qvx::Style* style) {
  if (!n.name.is_none()) style->name = text_of(n.name, "name");
  if (!n.cmap.is_none()) style->colour_map = text_of(n.cmap, "cmap");
  if (!n.scale.is_none()) style->scale = text_of(n.scale, "scale");
  if (!n.label.is_none()) style->label = text_of(n.label, "label");
  if (!n.range.is_none()) {
    std::vector<double> parts;
    try {
      parts = n.range.cast<std::vector<double>>();
    } catch (const py::cast_error&) {
      raise_bad("range must be two numbers (low, high)");
    }
    if (parts.size() != 2) raise_bad("range must be two numbers (low, high)");
    style->has_range = true;
    style->range_low = parts[0];
    style->range_high = parts[1];
  }
}

qvx::Style style_of(const py::object& colour, bool line, bool markers, bool arrows,
                    const py::object& size, const py::object& size_px = py::none()) {
  qvx::Style style;
  if (!size_px.is_none()) {
    try {
      style.size_px = size_px.cast<float>();
    } catch (const py::cast_error&) {
      raise_bad("size_px is a whole number of pixels from 1 to 256 or None");
    }
  }
  if (!colour.is_none()) style.colour = colour_of(colour, "colour");
  style.line = line;
  style.markers = markers;
  style.arrows = arrows;
  if (!size.is_none()) {
    try {
      style.size = size.cast<float>();
    } catch (const py::cast_error&) {
      raise_bad("the width or size is a number of scene units or None");
    }
  }
  return style;
}

// Triangles: an integer array of shape (M, 3), as int64.
struct FaceArray {
  py::array array;
  qvx::Faces view;
};

FaceArray face_array(const py::handle& object) {
  const py::array given = py::array::ensure(object);
  if (!given) {
    PyErr_Clear();
    raise_bad("faces must be an array of whole numbers of shape (M, 3)");
  }
  const char kind = given.dtype().kind();
  if (kind != 'i' && kind != 'u') {
    raise_bad("faces must be whole numbers (an integer array), not an array of dtype " +
              py::str(given.dtype()).cast<std::string>());
  }
  FaceArray out;
  out.array = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(given);
  if (!out.array || out.array.ndim() != 2 || out.array.shape(1) != 3) {
    PyErr_Clear();
    raise_bad("faces must be an array of shape (M, 3), not " + shape_text(given));
  }
  // A uint64 index past int64's top would wrap to a negative one, which the
  // viewer refuses as out of range: no index passes unchecked.
  out.view = qvx::Faces::of_int64(static_cast<const std::int64_t*>(out.array.data()),
                                  static_cast<std::size_t>(out.array.shape(0)));
  return out;
}

// colour= or its spelling color=, not both; `otherwise` when neither.
py::object chosen_colour(const py::object& colour, const py::object& color,
                         const py::object& otherwise) {
  if (!colour.is_none() && !color.is_none()) {
    raise_bad("give colour= or color=, not both");
  }
  if (!colour.is_none()) return colour;
  if (!color.is_none()) return color;
  return otherwise;
}

// range=(lo, hi) as x and y.
qvx::Vec3 range_of(const py::object& range) {
  std::vector<double> parts;
  try {
    parts = range.cast<std::vector<double>>();
  } catch (const py::cast_error&) {
    raise_bad("range must be two numbers (lo, hi)");
  }
  if (parts.size() != 2) raise_bad("range must be two numbers (lo, hi)");
  if (parts[0] == parts[1]) {
    raise_bad("range must be two numbers lo below hi, not (" + std::to_string(parts[0]) +
              ", " + std::to_string(parts[1]) + ")");
  }
  return qvx::Vec3{parts[0], parts[1], 0.0};
}

// The server next to the module: P/lib/python3/dist-packages/qvx/_qvx*.so
// and P/bin/QVX.exe, in an installed prefix as in the build tree (and in a
// venv: V/lib/python3.N/site-packages/qvx and V/bin). Empty when it is not
// there (the viewer then looks for QVX.exe on PATH).
std::string server_beside(const py::module_& module) {
  const auto path = py::module_::import("os.path");
  const py::object here = path.attr("dirname")(module.attr("__file__"));
  const py::object candidate =
      path.attr("normpath")(path.attr("join")(here, "..", "..", "..", "..", "bin", "QVX.exe"));
  if (path.attr("isfile")(candidate).cast<bool>()) return candidate.cast<std::string>();
  return {};
}

// Seconds from Python, to milliseconds.
std::uint32_t milliseconds(double seconds, const char* name) {
  if (!(std::isfinite(seconds) && seconds >= 0 && seconds < 4.0e6)) {
    raise_bad(std::string(name) + " is a number of seconds from 0 up, not " +
              std::to_string(seconds));
  }
  return static_cast<std::uint32_t>(std::lround(seconds * 1000.0));
}


py::object picture_type;  // qvx.Picture, made when the module loads

// The picture as qvx.Picture, an (H, W, 3) uint8 array over the pixels
// the viewer copied out (moved, not copied again).
py::object picture_array(qvx::Picture&& picture) {
  auto* pixels = new std::vector<std::uint8_t>(std::move(picture.rgb));
  py::capsule owner(pixels, [](void* p) { delete static_cast<std::vector<std::uint8_t>*>(p); });
  py::array_t<std::uint8_t> array({static_cast<py::ssize_t>(picture.height),
                                   static_cast<py::ssize_t>(picture.width), py::ssize_t{3}},
                                  pixels->data(), owner);
  return picture_type(array, picture.render);
}

py::dict state_dict(const qvx::ServerState& s) {
  py::dict d;
  d["generation"] = s.generation;
  d["server_process"] = s.server_process;
  d["draws"] = s.draws;
  d["cannot_draw"] = s.cannot_draw;
  d["writes_pictures"] = s.writes_pictures;
  d["picture_size"] = py::make_tuple(s.picture_width, s.picture_height);
  d["renders_received"] = s.renders_received;
  d["render_drawn"] = s.render_drawn;
  d["render_written"] = s.render_written;
  d["render_unwritten"] = s.render_unwritten;
  d["objects"] = s.objects;
  d["points"] = s.points;
  // The server's steady clock (Linux: CLOCK_MONOTONIC, time.monotonic_ns()).
  d["drawn_at_ns"] = s.drawn_at_ns;
  d["pictured_at_ns"] = s.pictured_at_ns;
  return d;
}

// What the queue's header says, for `python3 -m qvx info`: None when no
// queue of that name exists. Read through a client endpoint, which changes
// nothing but the region's client count while it is attached.
py::object queue_state(const std::string& queue) {
  py::dict state;
  {
    XQueue endpoint;
    if (endpoint.open(queue.c_str()) != XQueueResult::Ok) return py::none();
    const QueueHeader* h = endpoint.header();
    const std::pair<const char*, const std::uint32_t*> fields[] = {
        {"block_size", &h->block_size},     {"capacity", &h->capacity},
        {"free_blocks", &h->free_count},    {"queued_blocks", &h->message_block_count},
        {"clients", &h->client_count},      {"servers", &h->server_count},
        {"messages_sent", &h->messages_sent}, {"messages_read", &h->messages_read},
        {"longest_message", &h->longest_message}};
    for (const auto& [name, field] : fields) state[name] = load(*field);
    state["clients"] = state["clients"].cast<std::uint32_t>() - 1;  // not this one
  }
  // Served as connect() means it: a server attached and alive.
  qvx::ConnectOptions options;
  options.queue = queue;
  options.start_server = false;
  options.connect_timeout_ms = 0;
  qvx::Result<qvx::Viewer> served = qvx::Viewer::connect(options);
  state["served"] = served.ok();
  return state;
}

}  // namespace

// ---------------------------------------------------------------------------
// The module

PYBIND11_MODULE(_qvx, m) {
  m.doc() =
      "Draw polylines and point sets in the QVX render server: numpy arrays in, "
      "named style keywords, qvx.Error (with .code) on failure, nothing printed.";

  py::dict scope;
  py::exec(R"(
class Error(Exception):
    """A viewer call that failed: .code is the queue's result code (8 a bad
    argument, 11 no server, 7 the queue stayed full, ...), str() the sentence
    that says what was and was not done."""
    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
        self.message = message
)",
           py::globals(), scope);
  error_type = scope["Error"];
  // One namespace for the picture's code, so that its functions find its
  // imports.
  py::dict picture_scope;
  picture_scope["__builtins__"] = py::module_::import("builtins");
  picture_scope["__name__"] = "qvx";
  py::exec(R"(
import struct as _struct
import zlib as _zlib
import numpy as _np

def _png(rgb):
    """PNG bytes of an (H, W, 3) uint8 array: 8-bit RGB, no filter, deflated by zlib."""
    a = _np.ascontiguousarray(rgb, dtype=_np.uint8)
    h, w = a.shape[0], a.shape[1]
    rows = _np.zeros((h, w * 3 + 1), dtype=_np.uint8)
    rows[:, 1:] = a.reshape(h, w * 3)
    def chunk(kind, data):
        return (_struct.pack(">I", len(data)) + kind + data +
                _struct.pack(">I", _zlib.crc32(kind + data) & 0xFFFFFFFF))
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", _struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", _zlib.compress(rows.tobytes(), 6)) + chunk(b"IEND", b""))

class Picture(_np.ndarray):
    """A picture the server drew: an (H, W, 3) uint8 array, rows from the top.
    .render is the render it shows (the one asked for, or a later one).
    Shown inline by Jupyter; to_png() gives its PNG bytes."""
    def __new__(cls, pixels, render=0):
        obj = _np.asarray(pixels, dtype=_np.uint8).view(cls)
        obj.render = render
        return obj
    def __array_finalize__(self, obj):
        self.render = getattr(obj, "render", 0)
    def to_png(self):
        return _png(self)
    def _repr_png_(self):
        if self.ndim != 3 or self.shape[2] != 3:
            return None
        return _png(self)
)",
           picture_scope);
  picture_type = picture_scope["Picture"];
  picture_type.attr("__module__") = "qvx";
  m.attr("Picture") = picture_type;
  error_type.attr("__module__") = "qvx";
  m.attr("Error") = error_type;
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const ViewerFailure& failure) {
      py::object error = error_type(failure.code, failure.message);
      PyErr_SetObject(error_type.ptr(), error.ptr());
    }
  });

  m.attr("DEFAULT_QUEUE") = qvx::kDefaultQueue;
  m.attr("__version__") = QVX_VERSION;

  py::class_<qvx::Viewer>(m, "Viewer",
                          "A connection to the render server on one queue; made by "
                          "qvx.connect().")
      .def_property_readonly("queue", &qvx::Viewer::queue)
      .def_property_readonly("messages_sent", &qvx::Viewer::messages_sent)
      .def(
          "polyline",
          [](qvx::Viewer& v, const py::object& points, const py::object& scalars,
             const py::object& vectors, const py::object& colours, const py::object& colors,
             const py::object& colour, const py::object& color, bool line, bool markers,
             bool arrows, const py::object& width, const py::object& size_px,
             const py::object& name,
             const py::object& cmap, const py::object& range, const py::object& scale,
             const py::object& label) {
            const GeometryArrays g =
                geometry_of(points, scalars, vectors, either(colours, colors, "colours"));
            qvx::Style style =
                style_of(either(colour, color, "colour"), line, markers, arrows, width, size_px);
            apply_naming({name, cmap, range, scale, label}, &style);
            qvx::Result<qvx::ObjectId> id =
                without_gil([&] { return v.polyline(g.geometry(), style); });
            if (!id) raise(id.error());
            return id.value();
          },
          py::arg("points"), py::kw_only(), py::arg("scalars") = py::none(),
          py::arg("vectors") = py::none(), py::arg("colours") = py::none(),
          py::arg("colors") = py::none(), py::arg("colour") = py::none(),
          py::arg("color") = py::none(), py::arg("line") = true, py::arg("markers") = false,
          py::arg("arrows") = false, py::arg("width") = py::none(),
          py::arg("size_px") = py::none(), py::arg("name") = py::none(),
          py::arg("cmap") = py::none(), py::arg("range") = py::none(),
          py::arg("scale") = py::none(), py::arg("label") = py::none(),
          "A polyline through points (N, 3); scalars (N,) colour it through the colour "
          "map cmap (coolwarm, viridis, magma, greys, hsv) over its own range, range=(lo, "
          "hi), or the named scale shared by this program's objects on it (label= titles "
          "its bar); colours (N, 3) in 0-1 colour each point; vectors (N, 3) are drawn as "
          "arrows with arrows=True. width in scene units (None: the server's least); "
          "size_px the markers' diameter in whole pixels (1 to 256). "
          "name= replaces this program's object of that name whole. Returns the id.")
      .def(
          "polylines",
          [](qvx::Viewer& v, const py::object& points, const py::object& offsets,
             const py::object& scalars, const py::object& vectors, const py::object& colours,
             const py::object& colors, const py::object& colour, const py::object& color,
             bool line, bool markers, bool arrows, const py::object& width,
             const py::object& size_px, const py::object& name, const py::object& cmap, const py::object& range,
             const py::object& scale, const py::object& label) {
            const GeometryArrays g =
                geometry_of(points, scalars, vectors, either(colours, colors, "colours"));
            const py::array given = py::array::ensure(offsets);
            if (!given || given.ndim() != 1) {
              PyErr_Clear();
              raise_bad("offsets must be an array of whole numbers of shape (K + 1,)");
            }
            const char kind = given.dtype().kind();
            if (kind != 'i' && kind != 'u' && kind != 'f') {
              raise_bad("offsets must be whole numbers, not of " +
                        py::str(given.dtype()).cast<std::string>());
            }
            if (kind == 'f') {
              // Whole values only: 50.5 is not a place between two points.
              const auto exact =
                  py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(given);
              for (py::ssize_t i = 0; i < exact.shape(0); ++i) {
                const double value = exact.data()[i];
                if (!(std::isfinite(value) && value == std::floor(value) &&
                      std::abs(value) < 9.0e15)) {
                  raise_bad("offsets must be whole numbers; entry " + std::to_string(i) +
                            " is " + py::str(py::float_(value)).cast<std::string>() +
                            "; nothing was sent");
                }
              }
            }
            auto cuts = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(
                given);
            if (!cuts) {
              PyErr_Clear();
              raise_bad("offsets must be an array of whole numbers of shape (K + 1,)");
            }
            qvx::Style style =
                style_of(either(colour, color, "colour"), line, markers, arrows, width, size_px);
            apply_naming({name, cmap, range, scale, label}, &style);
            const std::span<const std::int64_t> view(cuts.data(),
                                                     static_cast<std::size_t>(cuts.shape(0)));
            qvx::Result<std::vector<qvx::ObjectId>> ids =
                without_gil([&] { return v.polylines(g.geometry(), view, style); });
            if (!ids) raise(ids.error());
            py::array_t<std::int32_t> out(static_cast<py::ssize_t>(ids.value().size()));
            std::copy(ids.value().begin(), ids.value().end(), out.mutable_data());
            return out;
          },
          py::arg("points"), py::arg("offsets"), py::kw_only(), py::arg("scalars") = py::none(),
          py::arg("vectors") = py::none(), py::arg("colours") = py::none(),
          py::arg("colors") = py::none(), py::arg("colour") = py::none(),
          py::arg("color") = py::none(), py::arg("line") = true, py::arg("markers") = false,
          py::arg("arrows") = false, py::arg("width") = py::none(),
          py::arg("size_px") = py::none(), py::arg("name") = py::none(),
          py::arg("cmap") = py::none(), py::arg("range") = py::none(),
          py::arg("scale") = py::none(), py::arg("label") = py::none(),
          "K polylines in one call: polyline k runs over points[offsets[k]:offsets[k + 1]]; "
          "offsets are whole numbers from 0 to len(points), never decreasing. With name= "
          "the K polylines are one group, which replaces this program's group of that "
          "name whole. Returns the K ids.")
      .def(
          "points",
          [](qvx::Viewer& v, const py::object& points, const py::object& scalars,
             const py::object& vectors, const py::object& colours, const py::object& colors,
             const py::object& colour, const py::object& color, bool arrows,
             const py::object& size, const py::object& size_px, const py::object& name,
             const py::object& cmap,
             const py::object& range, const py::object& scale, const py::object& label) {
            const GeometryArrays g =
                geometry_of(points, scalars, vectors, either(colours, colors, "colours"));
            qvx::Style style = style_of(either(colour, color, "colour"), false, true, arrows, size,
                                         size_px);
            apply_naming({name, cmap, range, scale, label}, &style);
            qvx::Result<qvx::ObjectId> id =
                without_gil([&] { return v.points(g.geometry(), style); });
            if (!id) raise(id.error());
            return id.value();
          },
          py::arg("points"), py::kw_only(), py::arg("scalars") = py::none(),
          py::arg("vectors") = py::none(), py::arg("colours") = py::none(),
          py::arg("colors") = py::none(), py::arg("colour") = py::none(),
          py::arg("color") = py::none(), py::arg("arrows") = false, py::arg("size") = py::none(),
          py::arg("size_px") = py::none(), py::arg("name") = py::none(), py::arg("cmap") = py::none(),
          py::arg("range") = py::none(), py::arg("scale") = py::none(),
          py::arg("label") = py::none(),
          "A marker at each of points (N, 3), coloured by scalars (through cmap, over "
          "range= or scale=) or colours (N, 3) when given; size is the markers' diameter "
          "in scene units, size_px in whole pixels (1 to 256) whatever their depth. name= replaces this program's object of that name whole. "
          "Returns the object's id.")
      .def(
          "mesh",
          [](qvx::Viewer& v, const py::object& vertices, const py::object& faces,
             const py::object& scalars, const py::object& colours, const py::object& colour,
             const py::object& color, const py::object& range, bool wireframe,
             const py::object& name, const py::object& cmap, const py::object& scale,
             const py::object& label) {
            const PointArray points = point_array(vertices, "vertices");
            const FaceArray triangles = face_array(faces);
            std::optional<ValueArray> values;
            if (!scalars.is_none()) values = value_array(scalars, "scalars");
            std::optional<PointArray> rgb;
            if (!colours.is_none()) rgb = point_array(colours, "colours");
            qvx::MeshStyle style;
            style.colour = colour_of(chosen_colour(colour, color, py::make_tuple(0.8, 0.8, 0.8)),
                                     "colour");
            style.wireframe = wireframe;
            qvx::Style naming;
            apply_naming({name, cmap, py::none(), scale, label}, &naming);
            style.name = naming.name;
            style.colour_map = naming.colour_map;
            style.scale = naming.scale;
            style.label = naming.label;
            if (!range.is_none()) {
              const qvx::Vec3 r = range_of(range);
              style.range_low = r.x;
              style.range_high = r.y;
            }
            const qvx::MeshGeometry g{points.view, triangles.view,
                                      values ? values->view : qvx::Values(),
                                      rgb ? rgb->view : qvx::Points3()};
            qvx::Result<qvx::ObjectId> id = without_gil([&] { return v.mesh(g, style); });
            if (!id) raise(id.error());
            return id.value();
          },
          py::arg("vertices"), py::arg("faces"), py::kw_only(), py::arg("scalars") = py::none(),
          py::arg("colours") = py::none(), py::arg("colour") = py::none(),
          py::arg("color") = py::none(), py::arg("range") = py::none(),
          py::arg("wireframe") = false, py::arg("name") = py::none(),
          py::arg("cmap") = py::none(), py::arg("scale") = py::none(),
          py::arg("label") = py::none(),
          "A surface of triangles: vertices (N, 3), faces (M, 3) of whole-number indices "
          "into vertices. scalars (N,) colour it through cmap over range (lo, hi), over "
          "the named scale= it shares with this program's other objects on it (one range, "
          "one bar titled by label=) or their own; colours (N, 3) from 0 to 1 colour each "
          "vertex; else colour (color). Both sides are lit; wireframe draws its edges. "
          "name= replaces this program's object of that name whole. Returns the object's id.")
      .def(
          "label",
          [](qvx::Viewer& v, const py::object& position, const std::string& text,
             const py::object& colour, const py::object& color, const py::object& size_px,
             const py::object& name) {
            qvx::LabelStyle style;
            if (!name.is_none()) style.name = text_of(name, "name");
            style.colour = colour_of(chosen_colour(colour, color, py::make_tuple(1.0, 1.0, 1.0)),
                                     "colour");
            if (!size_px.is_none()) {
              try {
                style.size_px = size_px.cast<float>();
              } catch (const py::cast_error&) {
                raise_bad("size_px is a whole number of pixels from 6 to 96 or None");
              }
            }
            const qvx::Vec3 at = vec3_of(position, "position");
            qvx::Result<qvx::ObjectId> id = without_gil([&] { return v.label(at, text, style); });
            if (!id) raise(id.error());
            return id.value();
          },
          py::arg("position"), py::arg("text"), py::kw_only(), py::arg("colour") = py::none(),
          py::arg("color") = py::none(), py::arg("size_px") = py::none(),
          py::arg("name") = py::none(),
          "A text (str, at most 256 bytes as UTF-8) at position (x, y, z), facing the "
          "screen, hidden where something lies in front of its point; size_px its height "
          "in pixels (6 to 96; None: the server's). name= replaces this program's object "
          "of that name whole. Returns the object's id.")
      .def(
          "remove",
          [](qvx::Viewer& v, const py::object& which, const py::object& owner) {
            if (py::isinstance<py::str>(which)) {
              const std::string name = which.cast<std::string>();
              const std::string of = owner.is_none() ? std::string() : text_of(owner, "owner");
              check(without_gil([&] { return v.remove(name, of); }));
              return;
            }
            if (!owner.is_none()) raise_bad("owner= goes with a name, not an id");
            qvx::ObjectId id = 0;
            try {
              id = which.cast<qvx::ObjectId>();
            } catch (const py::cast_error&) {
              raise_bad("remove takes an object's name (str) or the id a call returned");
            }
            check(without_gil([&] { return v.remove(id); }));
          },
          py::arg("name"), py::kw_only(), py::arg("owner") = py::none(),
          "Removes this program's object (or group) of that name, or of the id a call "
          "returned; owner= the label of another program whose object to remove.")
      .def("clear", [](qvx::Viewer& v) { check(without_gil([&] { return v.clear(); })); },
           "Removes every object of this program; other programs' objects stay.")
      .def_property_readonly("owner", &qvx::Viewer::owner,
                             "How the server's overlay and log name this program.")
      .def_property_readonly("owner_key", &qvx::Viewer::owner_key,
                             "The 64-bit key every record of this viewer carries.")
      .def(
          "camera",
          [](qvx::Viewer& v, const py::object& eye, const py::object& target, double near,
             double far, const py::object& up) {
            qvx::Camera c;
            c.eye = vec3_of(eye, "eye");
            c.target = vec3_of(target, "target");
            c.near_distance = near;
            c.far_distance = far;
            c.up = up.is_none() ? qvx::Vec3{} : vec3_of(up, "up");
            check(without_gil([&] { return v.camera(c); }));
          },
          py::arg("eye"), py::arg("target"), py::arg("near"), py::arg("far"),
          py::arg("up") = py::none(),
          "Look from eye at target; what lies nearer than near or farther than far is "
          "not drawn. up None: +y.")
      .def(
          "background",
          [](qvx::Viewer& v, const py::object& colour) {
            const qvx::Rgb rgb = colour_of(colour, "background");
            check(without_gil([&] { return v.background(rgb); }));
          },
          py::arg("colour"))
      .def(
          "render",
          [](qvx::Viewer& v, bool wait, double timeout) {
            qvx::RenderOptions options;
            options.wait = wait;
            options.timeout_ms = milliseconds(timeout, "timeout");
            check(without_gil([&] { return v.render(options); }));
          },
          py::kw_only(), py::arg("wait") = false, py::arg("timeout") = 10.0,
          "Asks the server to draw the scene. wait=True returns once this render is "
          "drawn, and written when the server writes pictures (--image); qvx.Error at "
          "timeout seconds (code 7), when the server cannot draw or write it (3), was "
          "restarted (13) or publishes no status (14). Ctrl-C ends the wait.")
      .def(
          "snapshot",
          [](qvx::Viewer& v, double timeout) {
            const std::uint32_t timeout_ms = milliseconds(timeout, "timeout");
            qvx::Result<qvx::Picture> picture = without_gil([&] { return v.snapshot(timeout_ms); });
            if (!picture) raise(picture.error());
            return picture_array(std::move(picture.value()));
          },
          py::kw_only(), py::arg("timeout") = 10.0,
          "Renders and returns the drawn picture as a qvx.Picture, an (H, W, 3) uint8 "
          "numpy array (the server's --size); errors as render(wait=True).")
      .def(
          "_repr_png_",
          [](qvx::Viewer& v) -> py::object {
            // Jupyter shows the viewer as its picture; a viewer that cannot
            // give one falls back to its text.
            if (!v.is_open()) return py::none();
            qvx::Result<qvx::Picture> picture = without_gil([&] { return v.snapshot(10000); });
            if (!picture) return py::none();
            return picture_array(std::move(picture.value())).attr("to_png")();
          })
      .def(
          "status",
          [](qvx::Viewer& v) {
            qvx::Result<qvx::ServerState> state = without_gil([&] { return v.server_state(); });
            if (!state) raise(state.error());
            return state_dict(state.value());
          },
          "The server's status as a dict: generation, renders received, drawn and "
          "written, the scene's objects and points, ...; qvx.Error (14) for a server "
          "that publishes none.")
      .def_property_readonly(
          "generation", [](qvx::Viewer& v) { return without_gil([&] { return v.generation(); }); },
          "The server generation last seen (0: no status).")
      .def(
          "resend", [](qvx::Viewer& v) { check(without_gil([&] { return v.resend(); })); },
          "Sends again the background, objects and camera this viewer sent (connect "
          "with keep_sent=True), to a server that was restarted.")
      .def(
          "close", [](qvx::Viewer& v) { without_gil([&] { v.close(); return 0; }); },
          "Detaches from the queue; a call in progress on another thread ends with "
          "qvx.Error (code 1, the viewer was closed). The scene stays on the server.")
      .def(
          "cancel", [](qvx::Viewer& v) { v.cancel(); },
          "Ends the wait of the call in progress on another thread (or else the next "
          "call) with qvx.Error code 12; the viewer stays usable.")
      .def_property_readonly("is_open", &qvx::Viewer::is_open)
      .def("__enter__", [](qvx::Viewer& v) -> qvx::Viewer& { return v; },
           py::return_value_policy::reference)
      .def("__exit__", [](qvx::Viewer& v, const py::args&) {
        without_gil([&] { v.close(); return 0; });
      });

  m.def("queue_state", &queue_state, py::arg("queue") = qvx::kDefaultQueue,
        "What the queue's header says (block size, capacity, free and queued blocks, "
        "other clients attached, servers, messages sent and read, the longest message, "
        "served: whether a live server serves it), or None when no such queue exists.");

  m.def(
      "connect",
      [m](const std::string& queue, bool start_server, double timeout,
          const py::object& server, const py::object& server_log, double send_timeout,
          bool keep_sent, const py::object& owner) {
        qvx::ConnectOptions options;
        options.queue = queue;
        options.start_server = start_server;
        options.connect_timeout_ms = milliseconds(timeout, "timeout");
        options.send_timeout_ms = milliseconds(send_timeout, "send_timeout");
        options.keep_sent = keep_sent;
        options.server_path = server.is_none() ? server_beside(m) : server.cast<std::string>();
        if (!server_log.is_none()) options.server_log = server_log.cast<std::string>();
        if (!owner.is_none()) {
          options.owner = text_of(owner, "owner");
        } else {
          // The script's name, as a reader of the overlay knows it.
          const py::object argv = py::module_::import("sys").attr("argv");
          options.program = "python";
          if (py::len(argv) > 0) {
            const py::module_ path = py::module_::import("os.path");
            const py::object first = py::str(argv[py::int_(0)]);
            std::string base = path.attr("basename")(first).cast<std::string>();
            // python3 -m package: the package's name, not its __main__.py.
            if (base == "__main__.py") {
              base = path.attr("basename")(path.attr("dirname")(first)).cast<std::string>();
            }
            if (!base.empty() && base != "-c") options.program = base;
          }
        }
        options.should_stop = look_for_signals;
        qvx::Result<qvx::Viewer> viewer =
            without_gil([&] { return qvx::Viewer::connect(options); });
        if (!viewer) raise(viewer.error());
        return std::move(viewer.value());
      },
      py::arg("queue") = qvx::kDefaultQueue, py::kw_only(), py::arg("start_server") = true,
      py::arg("timeout") = 5.0, py::arg("server") = py::none(),
      py::arg("server_log") = py::none(), py::arg("send_timeout") = 10.0,
      py::arg("keep_sent") = false, py::arg("owner") = py::none(),
      "Connects to the server on the queue and waits (up to timeout seconds) until it "
      "serves, starting it when start_server and none serves: server is the program "
      "(None: the QVX.exe installed beside this module, else QVX.exe on PATH), "
      "server_log the file for its output (None: nowhere). send_timeout: how long a "
      "message waits for room in a full queue. keep_sent: keep what is sent, so that "
      "resend() can send it again to a restarted server. owner: whose objects this "
      "viewer draws, as the server's overlay and log name them; the same owner= in "
      "another run or program shares its names (None: this connection's own, named by "
      "the script's name and the process id).");
}
