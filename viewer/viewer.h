// viewer.h: qvx::Viewer, a client's connection to the render server for
// people who send geometry: arrays of positions in, named style options,
// errors as values, nothing printed.
//
//   qvx::Result<qvx::Viewer> viewer = qvx::Viewer::connect({});
//   if (!viewer) { report(viewer.error().message()); return; }
//   qvx::Style style;
//   style.colour = {1.0f, 0.8f, 0.1f};
//   viewer->polyline(positions, style);   // positions: (x, y, z) per point
//   viewer->render();
//
// A Viewer owns one queue endpoint in the client role on the named queue
// (default "QVX Connection", the server's --queue), its owner key (64 bits
// drawn at random when it connects: every record it sends carries it, so
// its objects are its own however many programs draw into the server) and
// the object ids it hands out (1, 2, ... per viewer). Each object is built
// aside on the server and put into the scene when its last message has
// arrived: a named one replaces the viewer's object of that name whole. connect() waits until a server serves
// the queue, starting one when asked. Each call turns its arguments into
// the scene records of scene_wire/scene_records.h, as docs/server.md
// defines their meaning, and sends them: a call either delivers every
// message it makes or returns an Error that says which were not delivered.
// Each message waits while the queue is full (the server is behind) for
// up to ConnectOptions::send_timeout_ms, and a call fails at once with
// NoServer when no server is attached to the queue.
//
// Threads: a Viewer may be shared by threads. Its calls are serialised (a
// call holds the viewer's lock from its start to its return, so the
// endpoint, whose mutexes are owned by threads, is used by one at a time).
// close() may come from any thread while another sends: the send ends at
// its next step with NotOpen and a sentence that says the viewer was
// closed, and close() returns once it has. cancel() may come from any
// thread or from a signal handler: the call that waits (or the next one)
// ends with Cancelled. Every wait also asks ConnectOptions::should_stop.
// A Viewer is move-only; the moved-from viewer is empty and its calls
// return NotOpen (moving is not one of the calls that may run alongside
// others). Closing (destructor, close()) detaches from the queue and
// leaves the scene and the server as they are.
//
// Output: none on any stream. A server that connect() starts writes its
// standard output and error to ConnectOptions::server_log, or nowhere.

#ifndef QVX_VIEWER_VIEWER_H_
#define QVX_VIEWER_VIEWER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "xqueue/queue_region.h"

class XQueue;
class SharedSection;
struct OwnedHeader;

namespace qvx {

inline constexpr char kDefaultQueue[] = "QVX Connection";

// What went wrong: the queue's result code (Ok for success) and one
// sentence that says what was or was not done and why. [[nodiscard]], as
// Result is: a call whose outcome is dropped is a compile warning.
class [[nodiscard]] Error {
 public:
  Error() = default;
  Error(XQueueResult code, std::string message)
      : code_(code), message_(std::move(message)) {}

  bool ok() const { return code_ == XQueueResult::Ok; }
  explicit operator bool() const { return !ok(); }  // true: an error
  XQueueResult code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  XQueueResult code_ = XQueueResult::Ok;
  std::string message_;
};

// A value or the Error that stands in for it.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error error) : error_(std::move(error)) {}  // NOLINT
  bool ok() const { return error_.ok(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }
  T& value() { return value_; }
  const T& value() const { return value_; }
  T* operator->() { return &value_; }
  T& operator*() { return value_; }

 private:
  T value_{};
  Error error_;
};

using ObjectId = std::int32_t;

struct Vec3 {
  double x = 0, y = 0, z = 0;
};

// Red, green and blue, each from 0 to 1.
struct Rgb {
  float r = 1, g = 1, b = 1;
};

// N points of three coordinates, single or double precision, laid out
// x0 y0 z0 x1 y1 z1 ...; the viewer copies them into its records and keeps
// no reference after a call. Positions and per-point vectors.
class Points3 {
 public:
  Points3() = default;
  Points3(std::span<const std::array<float, 3>> points)  // NOLINT
      : floats_(points.empty() ? nullptr : points.data()->data()),
        count_(points.size()) {}
  Points3(std::span<const std::array<double, 3>> points)  // NOLINT
      : doubles_(points.empty() ? nullptr : points.data()->data()),
        count_(points.size()) {}
  Points3(const std::vector<std::array<float, 3>>& points)  // NOLINT
      : Points3(std::span<const std::array<float, 3>>(points)) {}
  Points3(const std::vector<std::array<double, 3>>& points)  // NOLINT
      : Points3(std::span<const std::array<double, 3>>(points)) {}
  // `count` points at `xyz` (3 * count values).
  static Points3 of_floats(const float* xyz, std::size_t count) {
    Points3 p;
    p.floats_ = xyz;
    p.count_ = count;
    return p;
  }
  static Points3 of_doubles(const double* xyz, std::size_t count) {
    Points3 p;
    p.doubles_ = xyz;
    p.count_ = count;
    return p;
  }

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Point i's coordinate k (0 x, 1 y, 2 z), as the records carry it.
  float at(std::size_t i, std::size_t k) const {
    return floats_ != nullptr ? floats_[3 * i + k]
                              : static_cast<float>(doubles_[3 * i + k]);
  }
  // The same n points from `first` on.
  Points3 slice(std::size_t first, std::size_t n) const {
    Points3 p;
    if (floats_ != nullptr) p.floats_ = floats_ + 3 * first;
    if (doubles_ != nullptr) p.doubles_ = doubles_ + 3 * first;
    p.count_ = n;
    return p;
  }

 private:
  const float* floats_ = nullptr;
  const double* doubles_ = nullptr;
  std::size_t count_ = 0;
};

// N values, one per point, single or double precision.
class Values {
 public:
  Values() = default;
  Values(std::span<const float> values)  // NOLINT
      : floats_(values.data()), count_(values.size()) {}
  Values(std::span<const double> values)  // NOLINT
      : doubles_(values.data()), count_(values.size()) {}
  Values(const std::vector<float>& values)  // NOLINT
      : Values(std::span<const float>(values)) {}
  Values(const std::vector<double>& values)  // NOLINT
      : Values(std::span<const double>(values)) {}

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  float at(std::size_t i) const {
    return floats_ != nullptr ? floats_[i] : static_cast<float>(doubles_[i]);
  }
  Values slice(std::size_t first, std::size_t n) const {
    Values v;
    if (floats_ != nullptr) v.floats_ = floats_ + first;
    if (doubles_ != nullptr) v.doubles_ = doubles_ + first;
    v.count_ = n;
    return v;
  }

 private:
  const float* floats_ = nullptr;
  const double* doubles_ = nullptr;
  std::size_t count_ = 0;
};

// Positions with their optional per-point arrays; each given array has one
// entry per position.
struct Geometry {
  Points3 positions;
  Values scalars;   // shown through the colour map when colour_by_scalar
  Points3 vectors;  // drawn as arrows when arrows is set
  Points3 colours{};  // a colour per point: red, green, blue from 0 to 1
};

// The scene's documented limits (docs/server.md, "What it keeps"): a call
// that would pass one by itself is refused before anything is sent.
inline constexpr std::size_t kMaxSceneObjects = 65536;
inline constexpr std::size_t kMaxScenePoints = std::size_t{1} << 22;  // 4,194,304
inline constexpr std::size_t kMaxNameBytes = 127;
inline constexpr std::size_t kMaxScaleBytes = 47;   // a scale's name, a bar's label
inline constexpr std::size_t kMaxOwnerBytes = 47;   // a program's label

// The colour maps by name: "coolwarm" (the default: blue, light grey,
// red), "viridis", "magma", "greys" (black to white; "gray" and "grey"
// too) and the cyclic "hsv" (the hue circle, red at both ends).
bool is_colour_map(const std::string& name);

// How an object is drawn (docs/server.md, "What the fields mean").
struct Style {
  bool line = true;      // a line through the points (polylines only)
  bool markers = false;  // a round marker at each point
  bool arrows = false;   // an arrow along each point's vector; needs vectors
  Rgb colour;            // where no scalar colours the object
  // Colour by the scalars through the server's colour map (blue - grey -
  // red over the object's own range, with a colour bar). Needs scalars;
  // cannot go with arrows (the server reads the values either way, not both).
  bool colour_by_scalar = true;
  // In scene units: the line's width, the markers' diameter, the arrows'
  // length per unit of vector. 0: the server's minima (3-pixel lines,
  // 12-pixel markers) and arrows of 1 unit per unit.
  float size = 0;
  // The markers' diameter in whole pixels, 1 to 256, whatever their depth
  // (it stands for `size` for markers); 0: by `size`.
  float size_px = 0;
  // The object's name, at most 127 bytes (UTF-8): a call with the name of
  // one of this viewer's objects replaces it whole. "" unnamed: the viewer
  // names it "#<id>". A name may not begin with '#'.
  std::string name;
  // How scalars are coloured: the map's name, and over which range: the
  // object's own (no range, no scale), `range` (low < high), or the named
  // `scale` that all of this viewer's objects on it share (one range over
  // them all, one colour bar). `label` titles the bar.
  std::string colour_map = "coolwarm";
  bool has_range = false;
  double range_low = 0;
  double range_high = 1;
  std::string scale;
  std::string label;
};

// N triangles, each three indices of a mesh's vertices (from 0), as 32-bit
// unsigned or 64-bit signed integers, laid out a0 b0 c0 a1 b1 c1 ...; the
// viewer copies them and keeps no reference after a call.
class Faces {
 public:
  Faces() = default;
  Faces(std::span<const std::array<std::uint32_t, 3>> faces)  // NOLINT
      : narrow_(faces.empty() ? nullptr : faces.data()->data()), count_(faces.size()) {}
  Faces(const std::vector<std::array<std::uint32_t, 3>>& faces)  // NOLINT
      : Faces(std::span<const std::array<std::uint32_t, 3>>(faces)) {}
  static Faces of_int64(const std::int64_t* abc, std::size_t count) {
    Faces f;
    f.wide_ = abc;
    f.count_ = count;
    return f;
  }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Face i's corner k (0, 1, 2).
  std::int64_t at(std::size_t i, std::size_t k) const {
    return narrow_ != nullptr ? std::int64_t{narrow_[3 * i + k]} : wide_[3 * i + k];
  }

 private:
  const std::uint32_t* narrow_ = nullptr;
  const std::int64_t* wide_ = nullptr;
  std::size_t count_ = 0;
};

// A surface of triangles: its vertices, its faces and, optionally, a
// scalar or a colour (red, green, blue from 0 to 1) per vertex.
struct MeshGeometry {
  Points3 vertices;
  Faces faces;
  Values scalars;  // through the colour map, over `range` or their own
  Points3 colours;
};

struct MeshStyle {
  Rgb colour{0.8f, 0.8f, 0.8f};  // where neither scalars nor colours are given
  bool wireframe = false;        // its edges drawn over it
  // The scalars' range: low below high, both finite; when low == high
  // (0, 0 unless set) the scalars' own range, or the named `scale`'s.
  double range_low = 0;
  double range_high = 0;
  // As Style's: the object's name (a call of that name replaces it whole),
  // the colour map, the named scale it shares with this viewer's other
  // objects on it (polylines, points, meshes: one range, one bar) and the
  // bar's title.
  std::string name;
  std::string colour_map = "coolwarm";
  std::string scale;
  std::string label;
};

struct LabelStyle {
  Rgb colour{1.0f, 1.0f, 1.0f};
  // The text's height in whole pixels, 6 to 96; 0: the server's (17).
  float size_px = 0;
  std::string name;  // as Style's
};

// What the scene holds at most (docs/server.md): a call that would pass
// one of these alone is refused before anything is sent.
inline constexpr std::size_t kMaxSceneTriangles = std::size_t{1} << 22;
inline constexpr std::size_t kMaxLabelBytes = 256;

struct Camera {
  Vec3 eye{0, 0, 10};
  Vec3 target{0, 0, 0};
  double near_distance = 0.1;
  double far_distance = 100;
  Vec3 up{0, 0, 0};  // zero: +y (or +z looking along y), as the server has it
};

struct ConnectOptions {
  std::string queue = kDefaultQueue;
  // When no server serves the queue: start one, and wait for it.
  bool start_server = true;
  // The server program; empty: "QVX.exe", looked for in this program's
  // folder, the library's installed prefix (P/bin), the current folder,
  // then PATH. A path that is a folder or not executable is refused with a
  // sentence that says so; a server that exits before it serves ends the
  // wait at once with its exit status.
  std::string server_path;
  // Where a started server's standard output and error go (appended);
  // empty: nowhere.
  std::string server_log;
  // How long connect() waits for a server to serve the queue.
  std::uint32_t connect_timeout_ms = 5000;
  // How long a message waits for room in a full queue (the server taking
  // none) before its call gives up with WaitFailed and says what it did
  // not deliver.
  std::uint32_t send_timeout_ms = 10000;
  // Asked at every step of every wait, connect()'s and the viewer's calls'
  // (at least every 20 ms while one waits, and every 50 ms of a long call),
  // on the waiting thread with the viewer's lock held: true ends the wait
  // with Cancelled. For a flag that a signal handler sets, or the Python
  // module's look for Ctrl-C. Empty: never.
  std::function<bool()> should_stop;
  // Keep a copy of every object, camera and background sent, so that
  // resend() can send them again to a server that was restarted. Off by
  // default: the copy takes about 31 bytes per point.
  bool keep_sent = false;
  // Whose objects this viewer draws, as the server's log and overlay name
  // them (at most 47 bytes). Empty: this connection's own, named by the
  // program's file name and process id ("draw 1234"), under a key drawn
  // at random. Given: the key is made from the label, so that every
  // viewer of that label (this program run again, or another that
  // agrees on it) shares one set of names: a name replaces the object a
  // viewer of that label drew under it.
  std::string owner;
  // With no owner: the program's name in its label ("" the file's name).
  std::string program;
};

// A render the viewer waits for: sent by send_render(), followed by
// wait_render() (render() with RenderOptions::wait does both).
struct RenderTicket {
  std::uint64_t ticket = 0;            // the viewer's own number for it
  std::uint64_t evictions_before = 0;  // of the status, before it was sent
  std::uint64_t render = 0;            // the server's number, once known
  std::uint32_t generation = 0;        // of the server it was sent to
  bool picture = false;                // its picture was asked for
  std::uint64_t waited_ms = 0;         // by every wait_render() on it so far
};

struct RenderOptions {
  // Return once the render is drawn, and written when the server writes
  // pictures (--image); an Error at the time-out or when it cannot be.
  bool wait = false;
  std::uint32_t timeout_ms = 10000;
};

// A drawn picture: RGB, rows from the top, width * height * 3 bytes.
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t render = 0;  // the render it shows (the one asked for or a later one)
  std::vector<std::uint8_t> rgb;
  const std::uint8_t* data() const { return rgb.data(); }
  std::size_t size() const { return rgb.size(); }
};

// What the server's status says (docs/server-status.md).
struct ServerState {
  std::uint32_t generation = 0;      // one more at each server start
  std::uint32_t server_process = 0;
  bool draws = false;                // it has drawn with OpenGL
  bool cannot_draw = false;          // it found no OpenGL: renders are not drawn
  bool writes_pictures = false;      // --image: every render is written
  std::uint32_t picture_width = 0;
  std::uint32_t picture_height = 0;
  std::uint64_t renders_received = 0;
  std::uint64_t render_drawn = 0;
  std::uint64_t render_written = 0;
  std::uint64_t render_unwritten = 0;
  std::uint64_t objects = 0;
  std::uint64_t points = 0;
  std::uint64_t drawn_at_ns = 0;     // the server's steady clock at render_drawn
  std::uint64_t pictured_at_ns = 0;  // ... when the last picture was read back
};

class Viewer {
 public:
  // Attaches to the queue and waits until a server serves it (starting one
  // when options.start_server and none serves). Errors: NoServer when none
  // served within the time-out (the sentence says whether one was started
  // and from where), BadArgument for an empty queue name, or the open's code.
  static Result<Viewer> connect(const ConnectOptions& options);

  Viewer();
  ~Viewer();
  Viewer(Viewer&& other) noexcept;
  Viewer& operator=(Viewer&& other) noexcept;
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  // A polyline through the positions: one "new" and a "write" per 64 points.
  Result<ObjectId> polyline(const Geometry& geometry, const Style& style);
  Result<ObjectId> polyline(const Points3& positions, const Style& style) {
    return polyline(Geometry{positions, {}, {}}, style);
  }
  // Many polylines, all of one style, in one call: polyline k runs over
  // positions[offsets[k]] .. positions[offsets[k + 1] - 1]. offsets has one
  // entry more than there are polylines, starts at 0, never decreases and
  // ends at the number of positions; scalars and vectors, when given, run
  // along the positions. Returns the ids in order.
  Result<std::vector<ObjectId>> polylines(const Geometry& geometry,
                                          std::span<const std::int64_t> offsets,
                                          const Style& style);
  // A point set: a marker at each position. Sent as the server's point
  // object (kind 7) when the style asks for nothing but its colour, and as
  // a polyline of markers without its line otherwise (scalar colours, a
  // size, arrows), since a point object carries no more.
  Result<ObjectId> points(const Geometry& geometry, const Style& style);
  Result<ObjectId> points(const Points3& positions, const Style& style) {
    return points(Geometry{positions, {}, {}}, style);
  }

  // A mesh, as one build (docs/scene-records.md, "Owned records"): an
  // "objBegin", an "objPoints" per 64 vertices, an "objFaces" per 149
  // triangles and an "objEnd". Refused before anything is sent: a face
  // that is not three indices of the vertices, a count past the scene's
  // limits, scalars or colours not one per vertex (or both given), colours
  // outside 0 to 1, a range that is not low < high (or given with a
  // scale), a name, scale, label or colour map that Style would refuse.
  Result<ObjectId> mesh(const MeshGeometry& geometry, const MeshStyle& style);
  // A label: `text` (UTF-8, at most kMaxLabelBytes bytes, not empty) at
  // `position`, facing the screen; one build of four messages ("objBegin",
  // "objPoints" of its point, "objText", "objEnd").
  Result<ObjectId> label(const Vec3& position, const std::string& text,
                         const LabelStyle& style);

  // Removes this viewer's unnamed object of that id ("#<id>").
  Error remove(ObjectId id);
  // Removes this viewer's object (or group of polylines) of that name; with
  // `of_owner`, the object of that name of the program labelled so.
  Error remove(const std::string& name, const std::string& of_owner = "");
  // Every object of this viewer; other programs' objects, the camera and
  // the background stay.
  Error clear();
  Error camera(const Camera& camera);
  Error background(Rgb colour);
  Error render();
  Error render(const RenderOptions& options);

  // The two halves of a render that is waited for. wait_render() returns
  // Ok once the render (or a later one) is drawn, and written when the
  // server writes pictures; with the ticket's picture asked for it also
  // fills `picture`. WaitFailed when that did not happen within
  // `timeout_ms`: the ticket keeps what was learnt, so the wait may be
  // taken up again in slices (its sentence gives the time of all of them).
  // NoStatus without a status (an older server), ServerRestarted when the
  // server changed meanwhile, NoServer when it went, ObjectError when it
  // cannot draw or could not write or hand over the picture; Cancelled and
  // NotOpen as every wait (cancel(), should_stop, close()).
  Result<RenderTicket> send_render(bool picture);
  Error wait_render(RenderTicket* ticket, std::uint32_t timeout_ms, Picture* picture = nullptr);
  // A render with its picture, waited for.
  Result<Picture> snapshot(std::uint32_t timeout_ms = 10000);

  // The server's status; NoStatus for an older server.
  Result<ServerState> server_state();
  // The generation seen last (0: no status).
  std::uint32_t generation();
  // Sends again what this viewer sent and still holds (ConnectOptions::
  // keep_sent): the background, its objects in id order, the camera. A
  // render is not sent.
  Error resend();

  // Detaches; the calls return NotOpen from then on. From any thread: a
  // call in progress on another ends at its next step (within 20 ms of a
  // wait) with NotOpen, "the viewer was closed", and close() waits for it.
  void close();
  // Ends the wait of the call in progress, or when none is in progress the
  // next call at its first message, with Cancelled; the viewer stays open
  // and the calls after that one go on as before. Async-signal-safe (one
  // lock-free store), from any thread.
  void cancel() noexcept;
  bool is_open() const;
  const std::string& queue() const { return queue_; }
  std::uint64_t messages_sent() const;
  const std::string& owner() const { return owner_label_; }
  std::uint64_t owner_key() const { return owner_key_; }

 private:
  struct Calls;
  struct Sender;
  // The lock every call holds from its start to its return (empty for a
  // moved-from viewer).
  std::unique_lock<std::mutex> begin_call();
  // Why a wait in progress must end now: Cancelled (cancel(), should_stop)
  // or NotOpen (close() has begun); Ok to go on. `waited` says whether the
  // caller waited since it last asked (should_stop is asked then, or every
  // 50 ms otherwise).
  XQueueResult interruption(bool waited);
  // The one way a call waits (for room in the queue, or for anything else
  // the server is to do): asks done() every step_ms for up to timeout_ms.
  // Ok once it holds; WaitFailed at the time-out; Cancelled or NotOpen as
  // interruption() says. Called with the call's lock held.
  XQueueResult wait_until(const std::function<bool()>& done, std::uint32_t timeout_ms,
                          std::uint32_t step_ms);
  // One message, waiting for room in steps up to send_timeout_ms.
  XQueueResult deliver(const void* data, std::uint32_t bytes);
  // The words for a failure in a call (NotOpen then means closed).
  static std::string failure_words(XQueueResult result);
  struct Part {
    std::uint32_t part = 0;
    std::uint32_t parts = 0;
    std::uint32_t group = 0;
  };
  // What the checked style sends: the "objBegin" fields draw, reading,
  // colour_map and range_kind.
  struct Look {
    std::uint8_t draw = 0;
    std::uint8_t reading = 0;
    std::uint8_t colour_map = 0;
    std::uint8_t range_kind = 0;
  };
  // A mesh's faces or a label's text: the records sent between a build's
  // points and its end (shapes.cpp).
  union ItemRecord;  // viewer_records.h
  struct Items {
    std::uint32_t total = 0;  // the begin's item_total
    std::size_t records = 0;
    // Fills record k whole, the owned header's numbers from `header`;
    // returns its length.
    std::function<std::uint32_t(std::size_t k, const OwnedHeader& header, ItemRecord* record)>
        fill;
  };
  Result<ObjectId> send_object(std::int32_t kind, const Geometry& geometry, Look look,
                               const Style& style, Part part, Sender* sender,
                               const Items* items = nullptr);
  Error send_one(const void* record, std::uint32_t bytes, const char* what);
  // ServerRestarted once when the status shows a new generation (the
  // queue is opened again then); Ok otherwise. With the call's lock held.
  Error notice_restart();
  // Maps the server's status when it is not mapped yet (a server makes it
  // just after its queue, so a client may connect in between); false when
  // the server publishes none. With the call's lock held.
  bool open_status();
  void keep(ObjectId id, const void* record, std::uint32_t bytes);
  // Drops from what is kept the objects `ids` and those kept under `name`.
  void forget(const std::string& name, std::vector<ObjectId> ids);
  Result<RenderTicket> send_render_locked(bool picture);
  Error wait_render_locked(RenderTicket* ticket, std::uint32_t timeout_ms, Picture* picture);

  // Messages kept for resend(), as sent.
  struct Kept {
    std::vector<std::pair<ObjectId, std::vector<std::uint8_t>>> objects;  // in order sent
    std::vector<std::uint8_t> camera;
    std::vector<std::uint8_t> background;
  };
  // The server's status and picture sections, as the calls use them.
  struct Status {
    std::unique_ptr<SharedSection> status;   // null: the server publishes none
    std::unique_ptr<SharedSection> picture;  // opened at the first snapshot
    std::uint32_t generation = 0;
    std::uint64_t client_id = 0;
    std::uint64_t next_ticket = 1;
    std::unique_ptr<Kept> kept;  // with ConnectOptions::keep_sent
  };
  std::unique_ptr<Calls> calls_;
  std::unique_ptr<XQueue> queue_endpoint_;
  std::unique_ptr<Status> status_;
  std::string queue_;
  std::uint32_t send_timeout_ms_ = 10000;
  ObjectId next_id_ = 1;
  std::uint64_t owner_key_ = 0;
  std::uint32_t sender_ = 0;
  std::string owner_label_;
  // With keep_sent: the ids kept under each name (a group's several).
  std::map<std::string, std::vector<ObjectId>> kept_names_;
};

// The sentence for a result code alone ("the queue is not open", ...).
const char* describe(XQueueResult code);

namespace detail {
// Records the prefix the library was installed in, where connect() looks
// for P/bin/QVX.exe after the running program's folder and before the
// current folder and PATH. The CMake package qvx defines
// QVX_INSTALLED_PREFIX for every program that links qvx::viewer, and this
// header hands it over before main.
bool set_installed_prefix(const char* prefix);
}  // namespace detail
#ifdef QVX_INSTALLED_PREFIX
inline const bool kInstalledPrefixRecorded = detail::set_installed_prefix(QVX_INSTALLED_PREFIX);
#endif

}  // namespace qvx

#endif  // QVX_VIEWER_VIEWER_H_
