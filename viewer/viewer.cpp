// viewer.cpp: qvx::Viewer over the queue endpoint and the scene records.
//
// Sections:
//   1. Sentences for the result codes, and checks of the caller's values.
//   2. Calls and waits: the call lock, cancel and close, the one wait loop,
//      delivery of one message waiting for room up to the send time-out.
//   3. connect(): open, wait for a server, start one.
//   4. Objects: records for the "new" and the "write"s of one object.
//   5. The header-only and fixed-size commands.
//   6. The server's status: restarts, waits for renders, pictures, resend.

#include "viewer/viewer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "scene_wire/owned_records.h"
#include "scene_wire/scene_records.h"
#include "scene_wire/server_status.h"
#include "shared_section/shared_section.h"
#include "viewer/viewer_records.h"
#include "xqueue/xqueue.h"

namespace qvx {

// The helpers viewer_records.h declares, shared with shapes.cpp.

std::string code_text(XQueueResult code) {
  // The number stays in the sentence beside the words, so that a caller who sees just the message
  // can still tell the codes apart.
  return "(code " + std::to_string(to_int(code)) + ")";
}

// An empty result means the colour can be used. The test is negated so that NaN is reported as
// well, and the sentence shows all three parts whichever of them failed.
std::string colour_problem(const Rgb& c) {
  const float parts[3] = {c.r, c.g, c.b};
  for (float p : parts) {
    if (!(p >= 0.0f && p <= 1.0f)) {
      return "a colour's red, green and blue go from 0 to 1, not " +
             std::to_string(c.r) + ", " + std::to_string(c.g) + ", " +
             std::to_string(c.b);
    }
  }
  return {};
}

// lround() rounds halves away from zero: 0.125 gives 12.5 and so 13. The input is not clamped, so
// a part outside 0 to 1 gives a percentage outside 0 to 100.
std::int32_t percent(float part) {
  return static_cast<std::int32_t>(std::lround(part * 100.0f));
}

// Callers pass calls_ != nullptr as `closed`: close() drops the endpoint but keeps calls_, whereas
// a viewer that was never connected, or was moved from, has no calls_ at all.
Error not_open(bool closed, const char* what) {
  return Error(XQueueResult::NotOpen, std::string(what) + " not sent: the viewer is " +
                                          (closed ? "closed" : "not connected") + " " +
                                          code_text(XQueueResult::NotOpen));
}

namespace {

// ---------------------------------------------------------------------------
// 1. Sentences and checks

// The longest a single send waits for room before the viewer looks at the
// clock, the server, cancel(), close() and the stop check again: short
// enough that Ctrl-C ends a wait well within 100 ms.
constexpr std::uint32_t kSendSliceMs = 20;
// How often a call that does not wait asks the stop check (a long call
// into a queue that keeps up).
constexpr std::uint64_t kStopCheckMs = 50;
// How often connect() looks whether the server serves yet.
constexpr std::uint32_t kConnectPollMs = 10;

// "option_a" bits and "option_b" readings of docs/server.md.
constexpr std::uint8_t kDrawLine = 1;
// The draw values are single bits that add up, so a line with arrows is 1 + 4 = 5; the readings
// below them are alternatives, of which a point's values have one.
constexpr std::uint8_t kDrawMarkers = 2;
constexpr std::uint8_t kDrawArrows = 4;
constexpr std::uint8_t kReadNothing = 0;
constexpr std::uint8_t kReadScalar = 1;
constexpr std::uint8_t kReadVector = 2;

// Takes the sentence by value and moves it on. Results built here carry no numeric code in their
// text, unlike those from failed().
Error bad_argument(std::string sentence) {
  return Error(XQueueResult::BadArgument, std::move(sentence));
}

// Both infinities and NaN count as not finite, so one bad component makes the whole vector
// unusable.
bool finite(const Vec3& v) {
  return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}


// One accepted spelling of a colour map and the id that goes into the record. Several spellings
// may share an id.
struct ColourMapName {
  const char* name;
  ColourMapId id;
};
// The names callers may use. "gray" and "grey" are further spellings of "greys"; the sentence in
// drawing_for() that lists the maps is written by hand, so a map added here has to be added there
// too.
constexpr ColourMapName kColourMaps[] = {
    {"coolwarm", ColourMapId::kCoolwarm}, {"viridis", ColourMapId::kViridis},
    {"magma", ColourMapId::kMagma},       {"greys", ColourMapId::kGreys},
    {"gray", ColourMapId::kGreys},        {"grey", ColourMapId::kGreys},
    {"hsv", ColourMapId::kHsv},
};

// The match is exact and depends on case: "Magma" is not found. The pointer leads into the
// constant table, so it stays good for the whole run, and null means an unknown name.
const ColourMapName* find_colour_map(const std::string& name) {
  for (const ColourMapName& m : kColourMaps) {
    if (name == m.name) return &m;
  }
  return nullptr;
}

// A text field's problem, or "": at most `limit` bytes, no zero byte.
std::string text_problem(const std::string& text, std::size_t limit, const char* what) {
  // The length is counted in bytes, not characters, because the limit comes from fixed fields in
  // the records.
  if (text.size() > limit) {
    return std::string(what) + " is " + std::to_string(text.size()) + " bytes long; at most " +
           std::to_string(limit) + " bytes";
  }
  // The fields are written with a closing zero by set_text(), so a zero inside the text would cut
  // it short for whoever reads it up to the first zero.
  if (text.find('\0') != std::string::npos) return std::string(what) + " holds a zero byte";
  return {};
}

// Nine significant digits are enough to tell any two floats apart, and small values stay readable:
// 1e-7 prints as 1e-07, where std::to_string() would give 0.000000. The buffer holds the longest
// such text.
std::string number_text(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", v);
  return text;
}

// Judges style and geometry together without sending anything and stops at the first problem,
// which the caller finds in d.problem. While that is not empty, the other fields may be half
// filled and must not be used. line_allowed is false for objects without a line, which then get
// markers.
Drawing drawing_for(const Style& style, const Geometry& g, bool line_allowed,
                    const char* what) {
  Drawing d;
  // The positions set the count; scalars, vectors and colours are each either left out altogether
  // or given once per point. The later at(i) and slice() calls rely on this.
  const std::size_t n = g.positions.size();
  if (!g.scalars.empty() && g.scalars.size() != n) {
    d.problem = std::string(what) + ": " + std::to_string(g.scalars.size()) +
                " scalars for " + std::to_string(n) + " points (one per point)";
    return d;
  }
  if (!g.vectors.empty() && g.vectors.size() != n) {
    d.problem = std::string(what) + ": " + std::to_string(g.vectors.size()) +
                " vectors for " + std::to_string(n) + " points (one per point)";
    return d;
  }
  if (!g.colours.empty() && g.colours.size() != n) {
    d.problem = std::string(what) + ": " + std::to_string(g.colours.size()) +
                " colours for " + std::to_string(n) + " points (one per point)";
    return d;
  }
  if (n > kMaxScenePoints) {
    d.problem = std::string(what) + ": " + std::to_string(n) +
                " points are more than the scene holds (" + std::to_string(kMaxScenePoints) +
                " points in all)";
    return d;
  }
  for (std::size_t i = 0; i < g.colours.size(); ++i) {
    for (std::size_t k = 0; k < 3; ++k) {
      // NaN fails both comparisons and is refused with the values outside 0 to 1. The loop runs
      // over each colour before anything is sent, so a bad one late in a large array does not
      // leave half an object on the server.
      const float c = g.colours.at(i, k);
      if (!(c >= 0.0f && c <= 1.0f)) {
        d.problem = std::string(what) + ": colour " + std::to_string(i) +
                    " has a part outside 0 to 1 (" + number_text(c) +
                    "); red, green and blue go from 0 to 1";
        return d;
      }
    }
  }
  if (std::string t = text_problem(style.name, kMaxNameBytes, "the name"); !t.empty()) {
    d.problem = std::string(what) + ": " + t;
    return d;
  }
  // unnamed() builds names such as "#7" for objects without one. A caller's own "#7" would then be
  // taken for object 7 by remove(id) and by the record of kept names.
  if (!style.name.empty() && style.name[0] == '#') {
    d.problem = std::string(what) + ": a name may not begin with '#' (the viewer's own names "
                "for unnamed objects, \"#<id>\")";
    return d;
  }
  if (std::string t = text_problem(style.scale, kMaxScaleBytes, "the scale's name"); !t.empty()) {
    d.problem = std::string(what) + ": " + t;
    return d;
  }
  if (std::string t = text_problem(style.label, kMaxScaleBytes, "the label"); !t.empty()) {
    d.problem = std::string(what) + ": " + t;
    return d;
  }
  const ColourMapName* map = find_colour_map(style.colour_map);
  // An unknown name is refused instead of falling back to some map, so a misspelling shows at
  // once.
  if (map == nullptr) {
    d.problem = std::string(what) + ": no colour map is called '" + style.colour_map +
                "'; the maps are coolwarm, viridis, magma, greys and hsv";
    return d;
  }
  d.colour_map = static_cast<std::uint8_t>(map->id);
  if (style.has_range) {
    // Equal ends are refused here, as they span no interval. The final comparison is also what
    // turns down a reversed pair such as (5, 2).
    if (!(std::isfinite(style.range_low) && std::isfinite(style.range_high) &&
          style.range_low < style.range_high)) {
      d.problem = std::string(what) + ": a range is (low, high), finite, low below high, not (" +
                  number_text(style.range_low) + ", " + number_text(style.range_high) + ")";
      return d;
    }
    // The two are exclusive because range_kind has room for one answer: a given range or a named
    // scale. With neither, range_kind keeps the value Drawing starts with.
    if (!style.scale.empty()) {
      d.problem = std::string(what) + ": give a range or a scale, not both (a scale's range "
                  "is over all its objects)";
      return d;
    }
    d.range_kind = static_cast<std::uint8_t>(RangeKind::kGiven);
  } else if (!style.scale.empty()) {
    d.range_kind = static_cast<std::uint8_t>(RangeKind::kScale);
  }
  // Colours share value_2 to value_4 with vectors in fill_polyline_sample(), hence the refusal
  // with arrows. Scalars sit in value_1 and may come along as long as they are not asked to colour
  // the points.
  if (!g.colours.empty()) {
    if (!g.scalars.empty() && style.colour_by_scalar) {
      d.problem = std::string(what) + ": colours and scalars cannot both colour the points; "
                  "leave out one of them";
      return d;
    }
    if (style.arrows) {
      d.problem = std::string(what) + ": colours per point and arrows cannot be shown together "
                  "(the server reads a point's last three values as a colour or as a vector)";
      return d;
    }
  }
  if (const std::string c = colour_problem(style.colour); !c.empty()) {
    d.problem = std::string(what) + ": " + c;
    return d;
  }
  // Zero is allowed and has its own meaning; negative, infinite and NaN sizes are refused, the
  // last because isfinite() is false for it.
  if (!(std::isfinite(style.size) && style.size >= 0.0f)) {
    d.problem = std::string(what) + ": the size is 0 (the server's least) or a "
                "positive number of scene units, not " + std::to_string(style.size);
    return d;
  }
  // Zero stands for "by size". Otherwise comparing with floor() demands a whole number: 3 passes,
  // 3.5 and 0.5 do not.
  if (!(style.size_px == 0.0f ||
        (style.size_px >= 1.0f && style.size_px <= 256.0f &&
         style.size_px == std::floor(style.size_px)))) {
    d.problem = std::string(what) + ": size_px is 0 (by size) or a whole number of pixels "
                "from 1 to 256, not " + std::to_string(style.size_px);
    return d;
  }
  // Scalars that are present but not asked for do not count, so a caller can hand over the same
  // geometry and switch colouring by scalar off in the style.
  const bool by_scalar = style.colour_by_scalar && !g.scalars.empty();
  if (style.arrows) {
    // An object with no points at all may ask for arrows without vectors, since there is no point
    // that lacks one.
    if (g.vectors.empty() && n != 0) {
      d.problem = std::string(what) + ": arrows need a vector per point";
      return d;
    }
    if (by_scalar) {
      d.problem = std::string(what) +
                  ": arrows and colours by scalar cannot be shown together (the "
                  "server reads a point's values as a vector or as a scalar); "
                  "leave out the scalars or the arrows";
      return d;
    }
    d.reading = kReadVector;
  } else if (by_scalar) {
    d.reading = kReadScalar;
  } else if (!g.colours.empty()) {
    // Reached when neither arrows nor scalars claim the reading. Colours together with either of
    // them were already turned away above.
    d.reading = static_cast<std::uint8_t>(ValueReading::kColour);
  }
  // A line asked for where none is allowed is dropped without a word, and markers go on in its
  // place: line alone gives 1 when allowed and 2 when not. So the "nothing to draw" problem below
  // can come up just for objects that may have a line.
  if (style.line && line_allowed) d.bits |= kDrawLine;
  if (style.markers || !line_allowed) d.bits |= kDrawMarkers;
  if (style.arrows) d.bits |= kDrawArrows;
  if (d.bits == 0) {
    d.problem = std::string(what) +
                ": nothing to draw; the style asks for no line, no markers and "
                "no arrows";
  }
  return d;
}

// Fills slot i of a kind-4 record with point `p` of the geometry.
void fill_polyline_sample(PointSample* s, const Geometry& g, std::size_t p) {
  // One point's position and its four values. The scalar has value_1 to itself; colour or vector
  // fills the other three, with colour taken first. Values that are not given are written as zero,
  // because the record is used again for later chunks and would otherwise keep old ones.
  s->x = g.positions.at(p, 0);
  s->y = g.positions.at(p, 1);
  s->z = g.positions.at(p, 2);
  s->value_1 = g.scalars.empty() ? 0.0f : g.scalars.at(p);
  if (!g.colours.empty()) {
    s->value_2 = g.colours.at(p, 0);
    s->value_3 = g.colours.at(p, 1);
    s->value_4 = g.colours.at(p, 2);
  } else if (g.vectors.empty()) {
    s->value_2 = s->value_3 = s->value_4 = 0.0f;
  } else {
    s->value_2 = g.vectors.at(p, 0);
    s->value_3 = g.vectors.at(p, 1);
    s->value_4 = g.vectors.at(p, 2);
  }
}

// Rounded up: with 64 points to a record, 64 points need one record, 65 need two and 0 need none.
// send_object() uses it to say how many messages an object takes, so it has to agree with the step
// of the loop there.
std::size_t chunks_for(std::size_t points) {
  return (points + kPointsPerRecord - 1) / kPointsPerRecord;
}

// A client id for the status's slots: random, so that a process that gets
// the id of one that ended never takes over its slot, and never 0.
std::uint64_t new_client_id() {
  // The serial number goes up with each viewer in this process, so two viewers get different input
  // even if the random source repeats itself. It is atomic because connect() may run on several
  // threads at once.
  static std::atomic<std::uint64_t> serial{0};
  std::random_device source;
  std::uint64_t id = (std::uint64_t{source()} << 32) ^ source();
  id ^= (std::uint64_t{platform::current_process_id()} << 16) ^ ++serial;
  // Zero is kept out by turning it into 1, here and in the two key functions below.
  return id == 0 ? 1 : id;
}

// How often a wait for a render looks at the status: a fraction of the
// time beyond the drawing that a wait may take (docs/client.md).
constexpr std::chrono::microseconds kStatusPoll{200};
// How often that wait also asks whether a server still serves, and counts
// as having waited for the stop check (interruption()).
constexpr std::uint64_t kServerCheckMs = 20;

// Cuts the text to the field and closes it with a zero: a field of 8 bytes takes at most 7 bytes
// of text. The cut looks at bytes alone and could split a UTF-8 character, so callers' names are
// measured with text_problem() first.
template <std::size_t N>
void set_text(char (&field)[N], const std::string& text) {
  const std::size_t n = std::min(text.size(), N - 1);
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

// A key no other connection draws: random bits (the system's source, mixed
// with the clock and the process id where it gives few), never 0.
std::uint64_t new_owner_key() {
  // The key goes into each record as its owner and marks whose objects they are. Two viewers with
  // the same key would count as one owner, which is why several sources are mixed and not one
  // alone trusted to differ.
  std::random_device source;
  std::uint64_t key = (std::uint64_t{source()} << 32) ^ source();
  key ^= static_cast<std::uint64_t>(
             std::chrono::high_resolution_clock::now().time_since_epoch().count()) *
         0x9E3779B97F4A7C15ull;
  key ^= std::uint64_t{platform::current_process_id()} << 17;
  return key == 0 ? 1 : key;
}

// The viewer's name for its unnamed object `id`: "#<id>". Built by
// appending: GCC 12 warns falsely (-Wrestrict) on "#" + a temporary at -O3.
std::string unnamed(ObjectId id) {
  // send_object(), remove(id) and the kept names all go through this function, so the three agree
  // on how an unnamed object is called: 12 becomes "#12".
  std::string name(1, '#');
  name += std::to_string(id);
  return name;
}

// The owner key of a chosen label: FNV-1a over its bytes, never 0.
std::uint64_t label_owner_key(const std::string& label) {
  // The same label gives the same key in every process and every run, so viewers that choose one
  // label act as one owner. Their `sender` values still come from random bits, which keeps their
  // builds apart although both may count ids from the same start.
  std::uint64_t hash = 0xCBF29CE484222325ull;
  for (const char c : label) {
    // The cast matters for bytes of 0x80 and up: where char is signed they would be widened with
    // ones and change the upper bits of the hash, giving another key for the same label on another
    // platform.
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001B3ull;
  }
  return hash == 0 ? 1 : hash;
}

// The program's file name and process id, cut to the field.
std::string default_owner_label(const std::string& program) {
  // A program name given by the caller is used as it is; folder and ".exe" are stripped just from
  // the path the platform reports.
  std::string path = program;
  if (path.empty()) {
    path = platform::current_program_path();
    const std::size_t slash = path.find_last_of("/\\");
    if (slash != std::string::npos) path = path.substr(slash + 1);
    if (path.size() > 4 && path.compare(path.size() - 4, 4, ".exe") == 0) {
      path.resize(path.size() - 4);
    }
  }
  std::string pid(1, ' ');
  pid += std::to_string(platform::current_process_id());
  // The process id is kept whole and the name gives way, since the id is what tells two runs of
  // one program apart.
  std::size_t room = kMaxOwnerBytes - pid.size();
  if (path.size() > room) {
    // Not inside a UTF-8 sequence.
    while (room > 0 && (static_cast<unsigned char>(path[room]) & 0xC0) == 0x80) --room;
    // The loop above steps back to the start of a character: with "abc" followed by a two-byte
    // character and room 4, byte 4 is the second half, so room becomes 3 and "abc" is left.
    path.resize(room);
  }
  return (path.empty() ? std::string("program") : path) + pid;
}

}  // namespace

// Lets callers test a name before they draw with it, by the same table and the same exact match.
bool is_colour_map(const std::string& name) { return find_colour_map(name) != nullptr; }

// Gives shapes.cpp the checks that polyline() and points() use, while drawing_for() itself stays
// private to this source.
Drawing checked_drawing(const Style& style, const Geometry& g, bool line_allowed,
                        const char* what) {
  return drawing_for(style, g, line_allowed, what);
}

// The texts are written to follow a colon or stand alone, without capital or full stop, as callers
// add the object, the time and the code around them.
const char* describe(XQueueResult code) {
  switch (code) {
    case XQueueResult::Ok: return "done";
    case XQueueResult::NotOpen: return "the viewer is not connected to a queue";
    case XQueueResult::ObjectError:
      return "the queue's shared memory or one of its kernel objects is damaged or missing";
    case XQueueResult::NoFreeBlock: return "the queue had no free block for the message";
    case XQueueResult::Empty: return "no message is queued";
    case XQueueResult::BufferTooSmall: return "a buffer is too small for the message";
    case XQueueResult::WaitFailed:
      return "the queue stayed full: the server is not taking messages";
    case XQueueResult::BadArgument: return "an argument cannot be used";
    case XQueueResult::OpenFailed: return "the queue cannot be opened";
    case XQueueResult::CreateFailed: return "the queue cannot be created";
    case XQueueResult::NoServer: return "no server serves the queue any more";
    case XQueueResult::Cancelled: return "the call was cancelled";
    case XQueueResult::ServerRestarted:
      return "the server was restarted: the objects sent before are gone";
    case XQueueResult::NoStatus: return "the server publishes no status (an older server)";
  }
  // Reached by a value that is none of the cases above, such as a number cast to the enum.
  return "unknown result";
}

// ---------------------------------------------------------------------------
// 2. Delivery

// What calls share with close() and cancel(), which may come from other
// threads (and cancel() from a signal handler).
struct Viewer::Calls {
  // Not recursive: a public method that takes it must not call another one that does, or the
  // thread waits for itself. That is why send_render_locked() and wait_render_locked() exist
  // beside their public forms.
  std::mutex mutex;  // held by every call from its start to its return, and by close()
  // close() has begun. Release/acquire is not needed: close() takes the
  // mutex after setting it, and a call only needs to see it eventually
  // (at its next step); relaxed would do, seq_cst costs nothing here.
  std::atomic<bool> closing{false};
  // cancel() asked; taken (exchanged back to false) by the wait it ends.
  std::atomic<bool> cancelled{false};
  // A plain counter that orders nothing else, so relaxed access is enough; messages_sent() reads
  // it without the lock, even while a call is running.
  std::atomic<std::uint64_t> messages_sent{0};
  std::function<bool()> should_stop;
  std::uint64_t last_stop_check_ms = 0;
};
static_assert(std::atomic<bool>::is_always_lock_free,
              "cancel() must be a lock-free store to be async-signal-safe");


// Calls is held by pointer, so its mutex stays at one address when the Viewer is moved. Without
// Calls the lock returned is empty, and the caller goes on to find queue_endpoint_ null and to say
// that the viewer is not connected.
std::unique_lock<std::mutex> Viewer::begin_call() {
  if (!calls_) return {};
  return std::unique_lock<std::mutex>(calls_->mutex);
}

void Viewer::cancel() noexcept {
  // Just an atomic store: no lock, no allocation, so it gets through while another thread holds
  // the mutex in a long wait. The flag stays set until interruption() takes it.
  if (calls_) calls_->cancelled.store(true);
}

// The one place where waits and sends learn that they should end. Closing comes first, so a closed
// viewer reports NotOpen even if it was cancelled too. `waited` says that the caller has just
// slept, so the stop check is due whatever the clock says.
XQueueResult Viewer::interruption(bool waited) {
  if (!calls_) return XQueueResult::NotOpen;
  if (calls_->closing.load()) return XQueueResult::NotOpen;
  // exchange() reads and clears in one step, so one cancel() ends one call, and a cancel() that
  // arrives just after is not lost between a read and a write.
  if (calls_->cancelled.exchange(false)) return XQueueResult::Cancelled;
  if (calls_->should_stop) {
    const std::uint64_t now = platform::coarse_monotonic_ms();
    // In a long run of sends that need no waiting, the callback is asked about every 50 ms instead
    // of once per message, as it may be slow.
    if (waited || now - calls_->last_stop_check_ms >= kStopCheckMs) {
      calls_->last_stop_check_ms = now;
      // The callback runs on the calling thread with the call lock held. If it used a method that
      // takes that lock it would block forever; cancel(), is_open() and messages_sent() do not
      // take it.
      if (calls_->should_stop()) return XQueueResult::Cancelled;
    }
  }
  return XQueueResult::Ok;
}

// Looks at done() before anything else, so a condition that already holds succeeds even with a
// time-out of 0 or a pending cancel. The result is Ok, the reason interruption() gave, or
// WaitFailed when the time is up.
XQueueResult Viewer::wait_until(const std::function<bool()>& done, std::uint32_t timeout_ms,
                                std::uint32_t step_ms) {
  const std::uint64_t deadline_ms = platform::monotonic_ms() + timeout_ms;
  // A step of 0 would spin and a long one would delay cancel() and close(), so it is held between
  // 1 and 20 ms.
  step_ms = std::clamp<std::uint32_t>(step_ms, 1, kSendSliceMs);
  for (bool waited = false;; waited = true) {
    if (done()) return XQueueResult::Ok;
    if (const XQueueResult why = interruption(waited); why != XQueueResult::Ok) return why;
    const std::uint64_t now = platform::monotonic_ms();
    if (now >= deadline_ms) return XQueueResult::WaitFailed;
    // The last sleep is cut to the time that is left: 50 ms in steps of 20 sleeps 20, 20 and 10,
    // and then done() is asked once more before giving up.
    platform::sleep_ms(static_cast<std::uint32_t>(std::min<std::uint64_t>(deadline_ms - now, step_ms)));
  }
}

// Sends one message, waiting for room in slices for up to the send
// time-out. A send that did not store the message (a full queue, a write
// mutex that was handed over abandoned and repaired, a free list found
// short and rebuilt) is tried again; anything else ends the call. Between
// slices, and before the first, close(), cancel() and the stop check may
// end it.
XQueueResult Viewer::deliver(const void* data, std::uint32_t bytes) {
  // Set once for all tries, so the retries share one time-out. It is counted per message, though:
  // an object of five messages may wait up to five times as long.
  const std::uint64_t deadline_ms = platform::monotonic_ms() + send_timeout_ms_;
  for (bool waited = false;; waited = true) {
    if (const XQueueResult why = interruption(waited); why != XQueueResult::Ok) return why;
    const std::uint64_t now = platform::monotonic_ms();
    // Held at 0 once the deadline has passed, as the unsigned subtraction would wrap round to a
    // huge wait. With a time-out of 0 there is still one try, with a slice of 0.
    const std::uint64_t left = deadline_ms > now ? deadline_ms - now : 0;
    const auto slice = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, kSendSliceMs));
    const XQueueResult result = queue_endpoint_->send(data, bytes, slice);
    if (result == XQueueResult::Ok) {
      calls_->messages_sent.fetch_add(1, std::memory_order_relaxed);
      return result;
    }
    // Both results mean that the message was not stored, so sending it again cannot double it.
    // Other results would not change with waiting and go straight back to the caller.
    const bool again =
        result == XQueueResult::WaitFailed || result == XQueueResult::NoFreeBlock;
    if (!again || left == 0) return result;
  }
}

std::string Viewer::failure_words(XQueueResult result) {
  // Callers check queue_endpoint_ before they send, so NotOpen at this point comes from close() on
  // another thread, and describe()'s "not connected" would mislead.
  if (result == XQueueResult::NotOpen) return "the viewer was closed while the call ran";
  return describe(result);
}

// The road for commands that are a single message. The caller must hold the lock from begin_call()
// already. An Error tests true when it holds a failure, so callers read `!sent` as delivered.
Error Viewer::send_one(const void* record, std::uint32_t bytes, const char* what) {
  if (!queue_endpoint_) return not_open(calls_ != nullptr, what);
  // A restart is reported in place of sending. notice_restart() has then noted the new generation,
  // so the same command given again goes through.
  if (Error restarted = notice_restart()) {
    return Error(restarted.code(), std::string(what) + " not sent: " + restarted.message());
  }
  const XQueueResult result = deliver(record, bytes);
  if (result == XQueueResult::Ok) return Error();
  std::string sentence = std::string(what) + " not delivered: " + failure_words(result);
  if (result == XQueueResult::WaitFailed) {
    sentence += " for " + std::to_string(send_timeout_ms_) + " ms";
  }
  return Error(result, sentence + " " + code_text(result));
}

// ---------------------------------------------------------------------------
// 3. connect()

namespace {

// A static inside a function is built at its first use, so set_installed_prefix() works even when
// it is called while other static objects are still being set up.
std::string& installed_prefix_storage() {
  static std::string prefix;
  return prefix;
}

const std::string& installed_prefix() { return installed_prefix_storage(); }

// Accepts both kinds of slash. "C:\app\tool.exe" gives "C:\app", a bare "tool" gives ".", and
// "/tool" gives an empty text, to which the caller's "/QVX.exe" still adds up to a path in the
// root.
std::string folder_of(const std::string& path) {
  const std::size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? std::string(".") : path.substr(0, cut);
}

// The server to start: the one named, else QVX.exe from the library's
// installed prefix when the running program's folder has none (the launch
// looks there first), else the bare name for the launch's own search (the
// program's folder, the current folder, PATH).
std::string server_program(const ConnectOptions& options) {
  // A path the caller named wins without a look at the disk; whether it can be run is judged later
  // by unusable_program() and the launch.
  if (!options.server_path.empty()) return options.server_path;
  const std::string& prefix = installed_prefix();
  if (!prefix.empty()) {
    const std::string beside = folder_of(platform::current_program_path()) + "/QVX.exe";
    const std::string installed = prefix + "/bin/QVX.exe";
    // Both tests are needed: the copy beside the program keeps its precedence, and the installed
    // path is returned only if there really is a program there. Otherwise the bare name below
    // leaves the search to the launch.
    if (platform::program_file(beside) != platform::ProgramFile::kProgram &&
        platform::program_file(installed) == platform::ProgramFile::kProgram) {
      return installed;
    }
  }
  return "QVX.exe";
}

// Why a program named with its folder cannot be started, or empty: a bare
// name is looked for by the launch, which says where it looked.
std::string unusable_program(const std::string& program) {
  if (program.find_first_of("/\\") == std::string::npos) return {};
  switch (platform::program_file(program)) {
    case platform::ProgramFile::kFolder: return "it is a folder, not a program";
    case platform::ProgramFile::kNotExecutable:
      return "it is not executable (no run permission, or not a regular file)";
    // A missing file is not named here: the launch is tried all the same and its own failure
    // supplies the words.
    case platform::ProgramFile::kMissing:
    case platform::ProgramFile::kProgram: break;
  }
  return {};
}

}  // namespace

namespace detail {
bool set_installed_prefix(const char* prefix) {
  // Null is taken as "no prefix", since assigning a null pointer to a std::string is undefined.
  // The result is true each time, so the call can also serve to initialise a static variable.
  installed_prefix_storage() = prefix != nullptr ? prefix : "";
  return true;
}
}  // namespace detail

Viewer::Viewer() = default;
Viewer::~Viewer() = default;
// The moved-from viewer loses calls_, its endpoint and its status, so its methods say "not
// connected". The ids, the owner key and the sender are copied: the objects already on the server
// go by them, and the new viewer must go on counting from the same place.
Viewer::Viewer(Viewer&& other) noexcept
    : calls_(std::move(other.calls_)),
      queue_endpoint_(std::move(other.queue_endpoint_)),
      status_(std::move(other.status_)),
      queue_(std::move(other.queue_)),
      send_timeout_ms_(other.send_timeout_ms_),
      next_id_(other.next_id_),
      owner_key_(other.owner_key_),
      sender_(other.sender_),
      owner_label_(std::move(other.owner_label_)),
      kept_names_(std::move(other.kept_names_)) {}
Viewer& Viewer::operator=(Viewer&& other) noexcept {
  // Moving a viewer onto itself would otherwise close it.
  if (this != &other) {
    // Ends a call still running on the old connection and lets go of its lock before calls_ is
    // replaced; the mutex would otherwise be destroyed while held.
    close();
    calls_ = std::move(other.calls_);
    queue_endpoint_ = std::move(other.queue_endpoint_);
    status_ = std::move(other.status_);
    queue_ = std::move(other.queue_);
    send_timeout_ms_ = other.send_timeout_ms_;
    next_id_ = other.next_id_;
    owner_key_ = other.owner_key_;
    sender_ = other.sender_;
    owner_label_ = std::move(other.owner_label_);
    kept_names_ = std::move(other.kept_names_);
  }
  return *this;
}

void Viewer::close() {
  if (!calls_) return;
  // Set before the lock is asked for: the call that holds it sees the flag
  // at its next step and returns, so the lock comes within one step.
  calls_->closing.store(true);
  // With the lock held no call is using the endpoint or the status, so they can go. calls_ itself
  // stays, which is what lets later calls say "closed", and `closing` is not taken back: the
  // viewer opens again only by being assigned a new one.
  const std::lock_guard<std::mutex> lock(calls_->mutex);
  queue_endpoint_.reset();
  status_.reset();
}

// Takes no lock, so it answers at once during a long call, and it says false as soon as close()
// has begun. It tells nothing about whether the server still runs.
bool Viewer::is_open() const { return calls_ && !calls_->closing.load(); }

std::uint64_t Viewer::messages_sent() const {
  return calls_ ? calls_->messages_sent.load(std::memory_order_relaxed) : 0;
}

// Each round opens the queue, starts the server once if asked, looks whether it has ended, checks
// the time and sleeps 10 ms. The Viewer is put together after the loop, so a failure leaves no
// half-connected one behind. With a time-out of 0 there is still one full round.
Result<Viewer> Viewer::connect(const ConnectOptions& options) {
  if (options.queue.empty()) return bad_argument("the queue's name is empty");
  if (options.queue.size() + 7 >= XQueue::kNameCapacity) {
    return bad_argument("the queue's name is longer than 512 bytes");
  }
  if (std::string t = text_problem(options.owner, kMaxOwnerBytes, "the owner's label"); !t.empty()) {
    return bad_argument(t);
  }
  const std::string program = server_program(options);
  const std::uint64_t start = platform::monotonic_ms();
  platform::LaunchWatch watch;
  const std::uint64_t deadline = start + options.connect_timeout_ms;
  // One endpoint object serves all rounds, opened and closed again until a serving queue is found,
  // and is then handed to the viewer.
  auto endpoint = std::make_unique<XQueue>();
  bool started = false;
  XQueueResult last_open = XQueueResult::Ok;
  for (bool waited = false;; waited = true) {
    // Not asked in the first round, so a server that is already there is found without calling the
    // callback.
    if (waited && options.should_stop && options.should_stop()) {
      return Error(XQueueResult::Cancelled,
                   "connect to queue '" + options.queue + "' cancelled" +
                       (started ? " (the server was started)" : "") + " " +
                       code_text(XQueueResult::Cancelled));
    }
    last_open = endpoint->open(options.queue.c_str());
    if (last_open == XQueueResult::Ok) {
      // Serves: a server endpoint is counted and the thread that created
      // the region still runs (a server that was killed leaves its count).
      const QueueHeader* h = endpoint->header();
      if (load(h->server_count, std::memory_order_acquire) != 0 &&
          platform::thread_is_alive(load(h->creator_thread))) {
        break;
      }
      // Not held open while we wait: a new server lays the region out anew.
      endpoint->close();
    }
    // `started` keeps the launch to one per call: the new server may need many rounds of 10 ms
    // before it serves, and each would otherwise start another.
    if (options.start_server && !started) {
      std::vector<std::string> args{"sc"};
      if (options.queue != kDefaultQueue) {
        args.push_back("--queue");
        args.push_back(options.queue);
      }
      platform::LaunchFailure failure;
      // Found out before the launch, because a folder or a file without run permission can be
      // named more clearly than a system error would. A non-empty text skips the launch
      // altogether.
      const std::string unusable = unusable_program(program);
      const platform::Status launched =
          unusable.empty()
              ? platform::launch_detached(program, args, options.server_log, &failure, &watch)
              : platform::Status::kInvalidArgument;
      if (launched != platform::Status::kOk) {
        std::string why;
        // From the most telling reason to the least: the file itself, then the folders searched,
        // then the system's own words, and the bare status name when there is nothing else.
        if (!unusable.empty()) {
          why = unusable;
        } else if (!failure.searched.empty()) {
          why = "not found in";
          if (!installed_prefix().empty()) {
            why += " '" + installed_prefix() + "/bin' (the library's installed prefix),";
          }
          for (const std::string& folder : failure.searched) why += " '" + folder + "'";
        } else if (!failure.system_error.empty()) {
          why = failure.system_error;
        } else {
          why = platform::status_name(launched);
        }
        return Error(XQueueResult::NoServer,
                     "no server serves queue '" + options.queue + "', and the server program '" +
                         program + "' could not be started: " + why + " " +
                         code_text(XQueueResult::NoServer));
      }
      started = true;
    }
    // A server that ended before it served will not serve: say so now,
    // with how it ended, rather than at the time-out.
    if (int code = 0; watch && platform::launched_exit_code(watch, &code) == platform::Status::kOk) {
      std::string sentence = "no server serves queue '" + options.queue + "': the server '" +
                             program + "' was started and exited with status " +
                             std::to_string(code) + " before it served";
      if (!options.server_log.empty()) sentence += " (its output: '" + options.server_log + "')";
      return Error(XQueueResult::NoServer, sentence + " " + code_text(XQueueResult::NoServer));
    }
    // Checked after the open and the launch, so the time-out cannot stop the first attempt at
    // either.
    if (platform::monotonic_ms() >= deadline) {
      std::string sentence = "no server served queue '" + options.queue + "' within " +
                             std::to_string(options.connect_timeout_ms) + " ms";
      if (started) {
        sentence += "; the server '" + program + "' was started but did not serve";
        if (!options.server_log.empty()) sentence += " (its output: '" + options.server_log + "')";
      } else if (!options.start_server) {
        sentence += ", and none was to be started";
      }
      return Error(XQueueResult::NoServer, sentence + " " + code_text(XQueueResult::NoServer));
    }
    platform::sleep_ms(kConnectPollMs);
  }
  watch.reset();  // the server runs on; we stop watching it
  Viewer viewer;
  // From here on the endpoint, Calls and Status exist together; close() drops endpoint and status
  // together. Later methods therefore test queue_endpoint_ alone before they use status_.
  viewer.calls_ = std::make_unique<Calls>();
  viewer.calls_->should_stop = options.should_stop;
  viewer.queue_endpoint_ = std::move(endpoint);
  viewer.queue_ = options.queue;
  viewer.send_timeout_ms_ = options.send_timeout_ms;
  viewer.status_ = std::make_unique<Status>();
  viewer.status_->client_id = new_client_id();
  if (options.keep_sent) viewer.status_->kept = std::make_unique<Kept>();
  // The result is ignored on purpose: a server that publishes no status can still be drawn to, and
  // the calls that need the status try to open it again.
  viewer.open_status();
  // Drawn even when the owner chose a label, because the sender below is made from it and must
  // differ between viewers that share a label.
  const std::uint64_t random = new_owner_key();
  viewer.owner_key_ = options.owner.empty() ? random : label_owner_key(options.owner);
  // Both halves of the key are folded into 32 bits, so each random bit has a part in it:
  // 0x1111111122222222 gives 0x33333333.
  viewer.sender_ = static_cast<std::uint32_t>(random >> 32) ^ static_cast<std::uint32_t>(random);
  viewer.owner_label_ =
      options.owner.empty() ? default_owner_label(options.program) : options.owner;
  return viewer;
}

// ---------------------------------------------------------------------------
// 4. Objects

// Sends one object as a build (owned_records.h): its "objBegin", an
// "objPoints" per 64 points and its "objEnd"; the server puts it into the
// scene when the end arrives. On failure the Error says how far it got
// (the server drops a build that never ends once this viewer builds
// another eight, or clears).
Result<ObjectId> Viewer::send_object(std::int32_t kind, const Geometry& g, Look look,
                                     const Style& style, Part part, Sender* sender,
                                     const Items* items) {
  const char* what = kind == kKindPolyline      ? "polyline"
                     : kind == kKindPointObject ? "point set"
                     : kind == kKindMesh        ? "mesh"
                                                : "label";
  // The id is used up even if the first message fails, so a number is not given to two objects.
  // The lock the caller holds makes the increment belong to one call.
  const ObjectId id = next_id_++;
  const std::size_t n = g.positions.size();

  // Zeroed first, so fields that are not set below go out as zero and not as leftover memory.
  ObjectBeginRecord begin{};
  set_command(begin.header, kCommandObjectBegin);
  begin.header.owner = owner_key_;
  // The build number is what ties the later records to this "objBegin"; together with owner and
  // sender it is repeated in each of them.
  begin.header.build = static_cast<std::uint32_t>(id);
  begin.header.sender = sender_;
  begin.kind = kind;
  begin.point_total = static_cast<std::uint32_t>(n);
  begin.draw = look.draw;
  begin.reading = look.reading;
  begin.colour_map = look.colour_map;
  begin.range_kind = look.range_kind;
  begin.size = style.size;
  begin.colour[0] = style.colour.r;
  begin.colour[1] = style.colour.g;
  begin.colour[2] = style.colour.b;
  // Ends that the style holds without has_range are not passed on; range_kind tells how the two
  // numbers are to be taken.
  begin.range_low = style.has_range ? style.range_low : 0.0;
  begin.range_high = style.has_range ? style.range_high : 0.0;
  set_text(begin.name, style.name.empty() ? unnamed(id) : style.name);
  set_text(begin.scale, style.scale);
  set_text(begin.scale_label, style.label);
  set_text(begin.owner_label, owner_label_);
  begin.part = part.part;
  begin.parts = part.parts;
  begin.group = part.group;
  begin.size_px = style.size_px;
  begin.item_total = items != nullptr ? items->total : 0;

  // The begin and the end make 2; a polyline of 130 points adds three records of up to 64 and
  // comes to 5. The number is just for the error sentence.
  const std::size_t messages = 2 + chunks_for(n) + (items != nullptr ? items->records : 0);
  std::size_t sent = 0;
  // Captures by reference so that `sent` has its value at the moment of failure: if the third of
  // five messages fails, the sentence says 2 of 5. It also leaves the code in sender->failure.
  const auto fail = [&](XQueueResult result) -> Error {
    sender->failure = result;
    std::string sentence = std::string(what) + " " + std::to_string(id) + " not delivered whole: " +
                           std::to_string(sent) + " of its " + std::to_string(messages) +
                           " messages went (" + std::to_string(n) + " points); " +
                           failure_words(result);
    if (result == XQueueResult::WaitFailed) {
      sentence += " for " + std::to_string(send_timeout_ms_) + " ms";
    }
    return Error(result, sentence + " " + code_text(result));
  };

  XQueueResult result = deliver(&begin, kObjectBeginBytes);
  if (result != XQueueResult::Ok) return fail(result);
  ++sent;
  if (status_ && status_->kept) {
    // A name's earlier objects are replaced on the server: resend() sends
    // only the last (a group from its first part on).
    const std::string name = style.name.empty() ? unnamed(id) : style.name;
    // Only the first part clears the name. Later parts of a group bear the same name, and clearing
    // again would throw away the parts kept just before.
    if (part.part == 0) forget(name, {});
    kept_names_[name].push_back(id);
  }
  // Kept after delivery and not before, so a message that did not go out is not stored for
  // resend(). The same order holds for each message below.
  keep(id, &begin, kObjectBeginBytes);

  // One record is filled again for each chunk; its header is the same for all of them and is set
  // once. With n = 0 the loop does not run and the object consists of begin, items and end.
  ObjectPointsRecord record{};
  set_command(record.header, kCommandObjectPoints);
  record.header.owner = owner_key_;
  record.header.build = begin.header.build;
  record.header.sender = sender_;
  for (std::size_t first = 0; first < n; first += kPointsPerRecord) {
    // For 130 points the chunks are 64, 64 and 2, with `first` at 0, 64 and 128.
    const std::size_t chunk = std::min<std::size_t>(kPointsPerRecord, n - first);
    record.first = static_cast<std::uint32_t>(first);
    record.count = static_cast<std::uint32_t>(chunk);
    for (std::size_t i = 0; i < chunk; ++i) {
      fill_polyline_sample(&record.points[i], g, first + i);
    }
    // Only the count's points are read: the last chunk goes out whole,
    // with the previous chunk's points past its count.
    result = deliver(&record, kObjectPointsBytes);
    if (result != XQueueResult::Ok) return fail(result);
    ++sent;
    keep(id, &record, kObjectPointsBytes);
  }

  // The items follow the points, so a mesh's vertices have gone before the faces that name them.
  // Each record starts zeroed, and fill() returns how many of its bytes are to be sent.
  for (std::size_t k = 0; items != nullptr && k < items->records; ++k) {
    ItemRecord item{};
    const std::uint32_t bytes = items->fill(k, begin.header, &item);
    result = deliver(&item, bytes);
    if (result != XQueueResult::Ok) return fail(result);
    ++sent;
    keep(id, &item, bytes);
  }

  ObjectEndRecord end{};
  set_command(end.header, kCommandObjectEnd);
  end.header.owner = owner_key_;
  end.header.build = begin.header.build;
  end.header.sender = sender_;
  // The totals announced in "objBegin" are repeated, which gives the receiver something to compare
  // with what arrived.
  end.point_total = begin.point_total;
  end.item_total = begin.item_total;
  result = deliver(&end, kObjectEndBytes);
  if (result != XQueueResult::Ok) return fail(result);
  ++sent;
  keep(id, &end, kObjectEndBytes);
  // Added once the object is whole; after a failure the count of its messages is in the error
  // sentence instead.
  sender->delivered += sent;
  return id;
}

// The restart is looked for before the drawing is checked, so a caller learns first that the
// earlier objects are gone. The checks come next, and sending starts after both.
Result<ObjectId> Viewer::polyline(const Geometry& geometry, const Style& style) {
  const auto lock = begin_call();
  if (!queue_endpoint_) return not_open(calls_ != nullptr, "polyline");
  if (Error restarted = notice_restart()) {
    return Error(restarted.code(), "polyline not sent: " + restarted.message());
  }
  const Drawing d = drawing_for(style, geometry, true, "polyline");
  if (!d.problem.empty()) return bad_argument(d.problem + "; nothing was sent");
  Sender sender;
  return send_object(kKindPolyline, geometry, Look{d.bits, d.reading, d.colour_map, d.range_kind}, style,
                     Part{}, &sender);
}

// Differs from polyline() in the kind and in passing false for the line, which makes drawing_for()
// turn markers on even when the style asks for none.
Result<ObjectId> Viewer::points(const Geometry& geometry, const Style& style) {
  const auto lock = begin_call();
  if (!queue_endpoint_) return not_open(calls_ != nullptr, "point set");
  if (Error restarted = notice_restart()) {
    return Error(restarted.code(), "point set not sent: " + restarted.message());
  }
  const Drawing d = drawing_for(style, geometry, false, "point set");
  if (!d.problem.empty()) return bad_argument(d.problem + "; nothing was sent");
  Sender sender;
  return send_object(kKindPointObject, geometry, Look{d.bits, d.reading, d.colour_map, d.range_kind}, style,
                     Part{}, &sender);
}

// Cuts one geometry into pieces: offsets {0, 3, 3, 7} over 7 points make three polylines of 3, 0
// and 4 points. Each is sent as an object of its own under one lock, so their ids follow one
// another without gaps.
Result<std::vector<ObjectId>> Viewer::polylines(const Geometry& geometry,
                                                std::span<const std::int64_t> offsets,
                                                const Style& style) {
  const auto lock = begin_call();
  if (!queue_endpoint_) return not_open(calls_ != nullptr, "polylines");
  if (Error restarted = notice_restart()) {
    return Error(restarted.code(), "polylines not sent: " + restarted.message());
  }
  const std::size_t n = geometry.positions.size();
  // Must come before the next test, as front() and back() of an empty span are undefined.
  if (offsets.empty()) {
    return bad_argument("polylines: offsets is empty; it has one entry more than there are "
                        "polylines, from 0 to the number of points; nothing was sent");
  }
  if (offsets.front() != 0 || offsets.back() != static_cast<std::int64_t>(n)) {
    return bad_argument("polylines: offsets run from 0 to the number of points (" +
                        std::to_string(n) + "), not from " + std::to_string(offsets.front()) +
                        " to " + std::to_string(offsets.back()) + "; nothing was sent");
  }
  // Starting at 0, ending at n and not falling in between puts every slice inside the arrays and
  // keeps every length from being negative. Equal neighbours are allowed and give a polyline
  // without points.
  for (std::size_t k = 1; k < offsets.size(); ++k) {
    if (offsets[k] < offsets[k - 1]) {
      return bad_argument("polylines: offsets decrease at entry " + std::to_string(k) + " (" +
                          std::to_string(offsets[k - 1]) + " then " +
                          std::to_string(offsets[k]) + "); nothing was sent");
    }
  }
  // The whole geometry is judged once; the pieces share its style and its arrays, so they are not
  // checked again one by one.
  const Drawing d = drawing_for(style, geometry, true, "polylines");
  if (!d.problem.empty()) return bad_argument(d.problem + "; nothing was sent");

  // One entry less than the offsets: {0} with no points means no polylines, and the call then
  // returns an empty list without sending.
  const std::size_t count = offsets.size() - 1;
  if (count > kMaxSceneObjects) {
    return bad_argument("polylines: " + std::to_string(count) +
                        " polylines are more objects than the scene holds (" +
                        std::to_string(kMaxSceneObjects) + "); nothing was sent");
  }
  // A named call is one group: the server puts all of it in at once, in
  // place of every polyline of that name.
  Part part;
  if (!style.name.empty() && count > 1) {
    part.parts = static_cast<std::uint32_t>(count);
    // The id the first piece is about to get serves as the group's number. That holds because the
    // lock keeps other calls from taking it in between.
    part.group = static_cast<std::uint32_t>(next_id_);
  }
  std::vector<ObjectId> ids;
  ids.reserve(count);
  Sender sender;
  for (std::size_t k = 0; k < count; ++k) {
    const auto first = static_cast<std::size_t>(offsets[k]);
    const auto length = static_cast<std::size_t>(offsets[k + 1] - offsets[k]);
    // Arrays that were not given stay empty in the piece, since slicing an empty array at `first`
    // would reach past its end.
    Geometry piece{geometry.positions.slice(first, length),
                   geometry.scalars.empty() ? Values() : geometry.scalars.slice(first, length),
                   geometry.vectors.empty() ? Points3() : geometry.vectors.slice(first, length),
                   geometry.colours.empty() ? Points3() : geometry.colours.slice(first, length)};
    part.part = static_cast<std::uint32_t>(k);
    Result<ObjectId> one = send_object(
        kKindPolyline, piece, Look{d.bits, d.reading, d.colour_map, d.range_kind}, style, part,
        &sender);
    if (!one) {
      std::string sentence = "polylines: " + std::to_string(k) + " of " + std::to_string(count) +
                             " delivered whole";
      if (k > 0) {
        sentence += " (ids " + std::to_string(ids.front()) + " to " + std::to_string(ids.back()) + ")";
      }
      sentence += "; " + one.error().message();
      // If the third of five fails, k is 2: two were delivered, one failed and 5 - 2 - 1 = 2 were
      // not tried. The ids of those delivered are in the sentence because the result itself
      // carries just the error.
      if (k + 1 < count) sentence += "; the other " + std::to_string(count - k - 1) + " were not sent";
      return Error(one.error().code(), sentence);
    }
    ids.push_back(one.value());
  }
  return ids;
}

// ---------------------------------------------------------------------------
// 5. Header-only and fixed-size commands

Error Viewer::remove(ObjectId id) {
  const auto lock = begin_call();
  const std::string what = "remove of object " + std::to_string(id);
  ObjectRemoveRecord record{};
  set_command(record.header, kCommandObjectRemove);
  record.header.owner = owner_key_;
  // The request names the object the way send_object() named it when the caller gave no name, "#7"
  // for id 7.
  set_text(record.name, unnamed(id));
  Error sent = send_one(&record, kObjectRemoveBytes, what.c_str());
  // Done after a successful delivery, so a failed request leaves the kept messages as they were.
  // The id is passed as well as the name, which also drops messages filed under another name.
  if (!sent) forget(unnamed(id), {id});
  return sent;
}

Error Viewer::remove(const std::string& name, const std::string& of_owner) {
  const auto lock = begin_call();
  // Refused here because an empty name in a style means "unnamed", so there is no object that goes
  // by it.
  if (name.empty()) return bad_argument("remove: the name is empty; nothing was sent");
  if (std::string t = text_problem(name, kMaxNameBytes, "the name"); !t.empty()) {
    return bad_argument("remove: " + t + "; nothing was sent");
  }
  if (std::string t = text_problem(of_owner, kMaxOwnerBytes, "the owner's label"); !t.empty()) {
    return bad_argument("remove: " + t + "; nothing was sent");
  }
  ObjectRemoveRecord record{};
  set_command(record.header, kCommandObjectRemove);
  record.header.owner = owner_key_;
  set_text(record.name, name);
  set_text(record.of_owner, of_owner);
  const std::string what = "remove of '" + name + "'";
  Error sent = send_one(&record, kObjectRemoveBytes, what.c_str());
  // With another owner's label the request is about that owner's objects, while the kept messages
  // are this viewer's own and have to stay.
  if (!sent && of_owner.empty()) forget(name, {});
  return sent;
}

Error Viewer::clear() {
  const auto lock = begin_call();
  OwnerClearRecord record{};
  set_command(record.header, kCommandOwnerClear);
  record.header.owner = owner_key_;
  Error sent = send_one(&record, kOwnerClearBytes, "clear");
  // Drops what is kept for the objects; the kept background and camera stay and are still sent by
  // resend(), as clearing does not concern them.
  if (!sent && status_ && status_->kept) {
    status_->kept->objects.clear();
    kept_names_.clear();
  }
  return sent;
}

// Sends the bare header and returns once it is in the queue, without a ticket. The result says
// nothing about whether anything was drawn; render(options) with `wait` and snapshot() are the
// ones that follow it up.
Error Viewer::render() {
  const auto lock = begin_call();
  RecordHeader header{};
  set_command(header, kCommandRender);
  return send_one(&header, kHeaderBytes, "render");
}

Error Viewer::camera(const Camera& c) {
  const auto lock = begin_call();
  // Tested before the comparisons below, which would let NaN through: NaN is unequal to
  // everything, so an eye of NaN would not count as being on the target.
  if (!finite(c.eye) || !finite(c.target) || !finite(c.up)) {
    return bad_argument("camera: eye, target and up must be finite numbers; nothing was sent");
  }
  if (c.eye.x == c.target.x && c.eye.y == c.target.y && c.eye.z == c.target.z) {
    return bad_argument("camera: the eye is on the target, so there is no view direction; "
                        "nothing was sent");
  }
  // Near has to be above zero, and not merely finite, and far is then measured against it. The
  // order matters: with near known to be good, the second test also shows that far is positive.
  if (!(std::isfinite(c.near_distance) && c.near_distance > 0)) {
    return bad_argument("camera: near must be a positive distance, not " +
                        std::to_string(c.near_distance) + "; nothing was sent");
  }
  if (!(std::isfinite(c.far_distance) && c.far_distance > c.near_distance)) {
    return bad_argument("camera: far (" + std::to_string(c.far_distance) +
                        ") must lie beyond near (" + std::to_string(c.near_distance) +
                        "); nothing was sent");
  }
  CameraRecord record{};
  // The defaults go in first because the lines after it overwrite part of the record; filling them
  // in later would undo the caller's values.
  fill_camera_defaults(&record, 0);
  set_command(record.header, kCommandSetCamera);
  // The two arrays are read in step, so their order must match: eye, target, then `up`, which goes
  // into vec_e.
  const Vec3* from[] = {&c.eye, &c.target, &c.up};
  double* to[] = {record.eye, record.target, record.vec_e};
  for (int k = 0; k < 3; ++k) {
    to[k][0] = from[k]->x;
    to[k][1] = from[k]->y;
    to[k][2] = from[k]->z;
  }
  record.near_distance = c.near_distance;
  record.far_distance = c.far_distance;
  Error sent = send_one(&record, kCameraRecordBytes, "camera");
  if (!sent && status_ && status_->kept) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&record);
    // assign() replaces the earlier camera, so resend() sends just the last one.
    status_->kept->camera.assign(bytes, bytes + kCameraRecordBytes);
  }
  return sent;
}

Error Viewer::background(Rgb colour) {
  const auto lock = begin_call();
  // Has to precede the conversion below: a part of 1.5 would become 383, which does not fit a
  // byte, and NaN has no integer value.
  if (const std::string c = colour_problem(colour); !c.empty()) {
    return bad_argument("background: " + c + "; nothing was sent");
  }
  BackgroundRecord record{};
  set_command(record.header, kCommandSetBackground);
  record.header.record_kind = kKindBackground;
  // Rounded, not cut off: 0.5 gives 127.5 and so 128, and 1.0 gives exactly 255.
  record.values[0] = static_cast<std::uint8_t>(std::lround(colour.r * 255.0f));
  record.values[1] = static_cast<std::uint8_t>(std::lround(colour.g * 255.0f));
  record.values[2] = static_cast<std::uint8_t>(std::lround(colour.b * 255.0f));
  Error sent = send_one(&record, kBackgroundRecordBytes, "background");
  if (!sent && status_ && status_->kept) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&record);
    // As with the camera, the newest background takes the place of the one before.
    status_->kept->background.assign(bytes, bytes + kBackgroundRecordBytes);
  }
  return sent;
}

// ---------------------------------------------------------------------------
// 6. The server's status

namespace {

std::string generation_text(std::uint32_t from, std::uint32_t to) {
  return "generation " + std::to_string(from) + ", now " + std::to_string(to);
}

// Copies the shared layout into the caller's type and turns the flag bits into booleans, so that
// callers do not depend on the layout of the section. It works on a copy that has already been
// read whole.
ServerState state_of(const ServerStatus& s) {
  ServerState state;
  state.generation = s.generation;
  state.server_process = s.server_process;
  state.draws = (s.flags & kStatusDraws) != 0;
  state.cannot_draw = (s.flags & kStatusCannotDraw) != 0;
  state.writes_pictures = (s.flags & kStatusWritesPictures) != 0;
  state.picture_width = s.picture_width;
  state.picture_height = s.picture_height;
  state.renders_received = s.renders_received;
  state.render_drawn = s.render_drawn;
  state.render_written = s.render_written;
  state.render_unwritten = s.render_unwritten;
  state.objects = s.objects;
  state.points = s.points;
  state.drawn_at_ns = s.drawn_at_ns;
  state.pictured_at_ns = s.pictured_at_ns;
  return state;
}

// Builds the errors of this section with the number at the end, the same ending send_one() gives
// its own.
Error failed(XQueueResult code, const std::string& sentence) {
  return Error(code, sentence + " " + code_text(code));
}

// A status read that outlasts a writer the scheduler took off its CPU in
// the middle of a publication (the sequence stays odd until it runs
// again): read_status()'s own tries take microseconds, so look again for
// up to kPatientMs before calling the status busy.
constexpr std::uint64_t kPatientMs = 200;
StatusRead read_status_patiently(const SharedSection& section, ServerStatus* out) {
  const std::uint64_t start = platform::monotonic_ms();
  for (;;) {
    const StatusRead read = read_status(section.view(), section.mapped_length(), out);
    // Ok and unknown go back at once, since looking again would not change an unknown layout. The
    // time is tested after the read, so there is at least one look.
    if (read != StatusRead::kBusy || platform::monotonic_ms() - start >= kPatientMs) return read;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

}  // namespace

// Needs status_ to be there, so callers test queue_endpoint_ first. Once it has succeeded it
// returns true without looking again; while it fails, each later call tries afresh and so finds a
// status that is published after connect().
bool Viewer::open_status() {
  if (status_->status) return true;
  // Read-only, and held from now on, so that a server that takes the queue
  // over finds it and takes the next generation.
  auto section = std::make_unique<SharedSection>();
  ServerStatus values{};
  if (!section->open(status_section_name(queue_).c_str(), 0, true) ||
      read_status_patiently(*section, &values) != StatusRead::kOk) {
    return false;
  }
  // Stored after a good read, so a section that cannot be read is let go and not mistaken for an
  // open status. The generation noted beside it is what notice_restart() compares with later.
  status_->status = std::move(section);
  status_->generation = values.generation;
  return true;
}

// Drops the kept messages of a name and of the ids given, and the name's own entry. It does
// nothing unless the viewer was connected with keep_sent. `ids` is taken by value because the ids
// filed under the name are added to it.
void Viewer::forget(const std::string& name, std::vector<ObjectId> ids) {
  if (!status_ || !status_->kept) return;
  if (auto named = kept_names_.find(name); named != kept_names_.end()) {
    ids.insert(ids.end(), named->second.begin(), named->second.end());
    kept_names_.erase(named);
  }
  std::erase_if(status_->kept->objects, [&ids](const auto& message) {
    return std::find(ids.begin(), ids.end(), message.first) != ids.end();
  });
}

// Stores a copy of the bytes, because send_object() fills the same record again for the next
// chunk. An object's messages all stand under its id, in the order they were sent; resend()
// depends on that order.
void Viewer::keep(ObjectId id, const void* record, std::uint32_t bytes) {
  if (!status_ || !status_->kept) return;
  const auto* first = static_cast<const std::uint8_t*>(record);
  status_->kept->objects.emplace_back(id, std::vector<std::uint8_t>(first, first + bytes));
}

// Called at the start of drawing calls, and by waits that see another generation. It returns an
// empty Error when there is nothing to tell. The kept messages are left alone, since resend()
// needs them after exactly this event.
Error Viewer::notice_restart() {
  if (!status_ || !status_->status) return Error();
  ServerStatus s{};
  // One plain read without patience: a status that is just being written counts as "no news", and
  // the next call looks again. A drawing call is thus not held up for the 200 ms of
  // read_status_patiently().
  if (read_status(status_->status->view(), status_->status->mapped_length(), &s) !=
          StatusRead::kOk ||
      s.generation == status_->generation) {
    return Error();
  }
  const std::uint32_t before = status_->generation;
  status_->generation = s.generation;  // reported once
  // The new server may have laid the queue out with another geometry:
  // attach afresh, keeping the old endpoint if that fails.
  auto endpoint = std::make_unique<XQueue>();
  if (endpoint->open(queue_.c_str()) == XQueueResult::Ok) queue_endpoint_ = std::move(endpoint);
  // The picture section's name contains the generation, so the one now open belongs to the old
  // server. Dropping it makes the next wait for a picture open the new one.
  status_->picture.reset();
  std::string sentence = "the server of queue '" + queue_ + "' was restarted (" +
                         generation_text(before, s.generation) +
                         "): the objects this viewer sent before are gone; ";
  sentence += status_->kept ? "resend() sends them again"
                            : "connect with keep_sent to be able to resend them";
  return failed(XQueueResult::ServerRestarted, sentence);
}

// Gives the generation this viewer last noted, not a fresh look at the server; 0 when the viewer
// is not connected or is closed.
std::uint32_t Viewer::generation() {
  const auto lock = begin_call();
  return status_ ? status_->generation : 0;
}

Result<ServerState> Viewer::server_state() {
  const auto lock = begin_call();
  if (!queue_endpoint_) return not_open(calls_ != nullptr, "no status:");
  // Tried on each call and not just in connect(), so a status that appears later is still picked
  // up.
  if (!open_status()) {
    return failed(XQueueResult::NoStatus,
                  "the server of queue '" + queue_ + "' publishes no status");
  }
  ServerStatus s{};
  const StatusRead read =
      read_status_patiently(*status_->status, &s);
  if (read != StatusRead::kOk) {
    // Busy and unreadable are told apart: the first may pass if the call is made again, the second
    // means that the layout does not match.
    return failed(XQueueResult::ObjectError,
                  std::string("the server's status cannot be read: ") +
                      (read == StatusRead::kBusy ? "it was being written at every look"
                                                 : "its bytes are not a status of this version"));
  }
  return state_of(s);
}

Result<RenderTicket> Viewer::send_render(bool picture) {
  // The public form takes the lock and nothing more; snapshot() and render(options) use the locked
  // form so that sending and waiting happen under one lock.
  const auto lock = begin_call();
  return send_render_locked(picture);
}

Result<RenderTicket> Viewer::send_render_locked(bool picture) {
  if (!queue_endpoint_) return not_open(calls_ != nullptr, "render");
  if (Error restarted = notice_restart()) {
    return Error(restarted.code(), "render not sent: " + restarted.message());
  }
  if (!open_status()) {
    return failed(XQueueResult::NoStatus,
                  "render not sent: the server of queue '" + queue_ +
                      "' publishes no status, so its drawing cannot be waited for");
  }
  ServerStatus s{};
  // Read before the request is sent: evictions_before has to be the count from before the ticket
  // could get an entry, or find_ticket() could not tell "not yet there" from "already pushed out".
  if (read_status_patiently(*status_->status, &s) != StatusRead::kOk) {
    return failed(XQueueResult::ObjectError, "render not sent: the server's status cannot be read");
  }
  RenderTicket ticket;
  // Ticket numbers rise within a viewer and are not given twice, even if the send below fails.
  // With the random client id they single out this request among those of all clients.
  ticket.ticket = status_->next_ticket++;
  ticket.evictions_before = s.evictions;
  ticket.generation = status_->generation;
  ticket.picture = picture;
  TaggedRenderRecord record{};
  std::memcpy(record.command, kCommandRender, sizeof kCommandRender);
  record.record_kind = kKindTaggedRender;
  record.client = status_->client_id;
  record.ticket = ticket.ticket;
  record.flags = picture ? kRenderWantsPicture : 0;
  // sizeof kCommandRender copied the command with its full array length above; the record goes out
  // with the same size as a bare render header, the tag filling the space of other fields. On
  // failure the ticket is dropped.
  if (Error sent = send_one(&record, kHeaderBytes, "render")) return sent;
  return ticket;
}

// The lock is held for the whole wait, so other calls of this viewer queue up behind it; close()
// and cancel() still get through, because they set flags before or without asking for it. A wait
// that timed out can be taken up again with the same ticket.
Error Viewer::wait_render(RenderTicket* ticket, std::uint32_t timeout_ms, Picture* picture) {
  const auto lock = begin_call();
  return wait_render_locked(ticket, timeout_ms, picture);
}

Error Viewer::wait_render_locked(RenderTicket* ticket, std::uint32_t timeout_ms,
                                 Picture* picture) {
  if (!queue_endpoint_) {
    return Error(XQueueResult::NotOpen, "render not waited for: the viewer is " +
                                            std::string(calls_ ? "closed" : "not connected") +
                                            " " + code_text(XQueueResult::NotOpen));
  }
  if (!status_->status) {
    return failed(XQueueResult::NoStatus, "render not waited for: the server publishes no status");
  }
  // The reference stays good throughout the loop: notice_restart() changes the endpoint and the
  // picture but leaves the status section in place.
  const SharedSection& section = *status_->status;
  const std::uint64_t start = platform::monotonic_ms();
  std::uint64_t last_check = start;
  ServerStatus s{};
  for (;;) {
    const StatusRead read = read_status(section.view(), section.mapped_length(), &s);
    if (read == StatusRead::kUnknown) {
      return failed(XQueueResult::ObjectError,
                    "render not waited for: the server's status is not one of this version");
    }
    // Busy: the server was in the middle of a publication at every try (a
    // writer taken off its CPU); nothing is learnt this time round.
    const bool fresh = read == StatusRead::kOk;
    if (fresh && s.generation != ticket->generation) {
      // The restart is reported once: here, or by the call that saw it first.
      if (status_->generation == ticket->generation) {
        if (Error restarted = notice_restart()) {
          return Error(restarted.code(), "render not drawn: " + restarted.message());
        }
      }
      return failed(XQueueResult::ServerRestarted,
                    "render not drawn: the server was restarted after it was sent (" +
                        generation_text(ticket->generation, s.generation) + ")");
    }
    // Zero means that the server has not yet been seen to number this request. Once found, the
    // number is kept in the ticket, so the lookup stops, and it no longer matters if the entry is
    // pushed out later.
    if (fresh && ticket->render == 0) {
      const TicketFound found =
          find_ticket(s, status_->client_id, ticket->ticket, ticket->evictions_before);
      if (found.render != 0) {
        ticket->render = found.render;
      } else if (found.lost) {
        return failed(XQueueResult::ObjectError,
                      "render not followed: more than " + std::to_string(kClientSlots) +
                          " clients asked the server for renders meanwhile, and its entry is gone");
      }
    }
    const bool wants_picture = ticket->picture && picture != nullptr;
    // A picture asked for is taken as soon as the picture section holds it
    // (or a later one): with --image the server writes the file after.
    if (fresh && ticket->render != 0 && wants_picture && s.render_pictured >= ticket->render) {
      const std::string which = "render " + std::to_string(ticket->render);
      // Opened at the first picture and then kept for the following ones, until a restart drops
      // it.
      if (!status_->picture) {
        auto opened = std::make_unique<SharedSection>();
        if (!opened->open(picture_section_name(queue_, status_->generation).c_str(), 0, true)) {
          return failed(XQueueResult::ObjectError,
                        which + " drawn, but its picture section cannot be opened");
        }
        status_->picture = std::move(opened);
      }
      PictureCopy copy;
      const PictureRead got =
          read_picture(status_->picture->view(), status_->picture->mapped_length(), &copy);
      if (got == PictureRead::kUnknown) {
        return failed(XQueueResult::ObjectError,
                      which + " drawn, but its picture section holds no picture of this version");
      }
      // Busy, or an older picture: a later one is being written; look again.
      if (got == PictureRead::kOk && copy.render >= ticket->render) {
        picture->width = copy.width;
        picture->height = copy.height;
        picture->render = copy.render;
        picture->rgb = std::move(copy.rgb);
        // The pixels are moved out of the copy, and the caller's Picture is written at this point
        // alone, so an error leaves it as it was.
        return Error();
      }
    } else if (fresh && ticket->render != 0 && s.render_drawn >= ticket->render) {
      const std::string which = "render " + std::to_string(ticket->render);
      // A drawn number that has reached ours does not by itself mean success; the flag for a
      // server that cannot draw is looked at before anything else.
      if ((s.flags & kStatusCannotDraw) != 0) {
        return failed(XQueueResult::ObjectError,
                      which + " not drawn: the server has no OpenGL (its log says why)");
      }
      if (wants_picture) {
        // Done with the render, and no picture of it came.
        return failed(XQueueResult::ObjectError,
                      which + " drawn, but the server could not hand its picture over (its log "
                              "says why)");
      }
      // Applies just when the server says that it writes pictures. If render 7 was drawn and the
      // last one written is 6, the file of ours is missing.
      if ((s.flags & kStatusWritesPictures) != 0 && s.render_written < ticket->render) {
        return failed(XQueueResult::ObjectError,
                      which + " drawn, but its picture file was not written (the server's log "
                              "says why)");
      }
      return Error();
    }
    const std::uint64_t now = platform::monotonic_ms();
    // Every few milliseconds: is a server still there, and are we to stop?
    const bool checking = now - last_check >= kServerCheckMs;
    if (checking) {
      last_check = now;
      // The count is read from the queue's header and not from the status, whose last contents
      // would remain readable after a server has gone. Without this test the wait would run to its
      // time-out.
      if (load(queue_endpoint_->header()->server_count, std::memory_order_acquire) == 0) {
        return failed(XQueueResult::NoServer,
                      "render not drawn: no server serves queue '" + queue_ + "' any more");
      }
    }
    // Called at every look, so close() and cancel() are noticed within about 200 microseconds,
    // while the stop callback is asked when 20 ms have gone by and not at each of the many looks
    // between.
    if (const XQueueResult why = interruption(checking); why != XQueueResult::Ok) {
      return failed(why, "render not waited for to the end: " + failure_words(why));
    }
    // Comes after the look at the status, so a time-out of 0 still asks once and can succeed if
    // the render is already drawn.
    if (now - start >= timeout_ms) {
      // Added up in the ticket over repeated waits: two waits of 500 ms that both time out say
      // "within 1000 ms" the second time.
      ticket->waited_ms += timeout_ms;
      std::string sentence = ticket->render != 0
                                 ? "render " + std::to_string(ticket->render) + " not drawn within "
                                 : "render not received by the server within ";
      sentence += std::to_string(ticket->waited_ms) + " ms (the server has drawn render " +
                  std::to_string(s.render_drawn) + " of " + std::to_string(s.renders_received) + ")";
      return failed(XQueueResult::WaitFailed, sentence);
    }
    std::this_thread::sleep_for(kStatusPoll);
  }
}

Error Viewer::render(const RenderOptions& options) {
  // Has to come before the lock is taken, because render() takes it itself and the mutex is not
  // recursive.
  if (!options.wait) return render();
  const auto lock = begin_call();
  Result<RenderTicket> ticket = send_render_locked(false);
  if (!ticket) return ticket.error();
  return wait_render_locked(&ticket.value(), options.timeout_ms, nullptr);
}

// Asks for a render with a picture and waits for both under one lock, so no other call of this
// viewer can change the scene between the request and the picture.
Result<Picture> Viewer::snapshot(std::uint32_t timeout_ms) {
  const auto lock = begin_call();
  Result<RenderTicket> ticket = send_render_locked(true);
  if (!ticket) return ticket.error();
  Picture picture;
  if (Error waited = wait_render_locked(&ticket.value(), timeout_ms, &picture)) return waited;
  return picture;
}

// Sends the kept bytes as they were, with the owner, build and sender they had, so the ids the
// caller holds go on naming the same objects. It asks for no render. After a failure the next call
// begins again from the first message.
Error Viewer::resend() {
  const auto lock = begin_call();
  if (!queue_endpoint_) return not_open(calls_ != nullptr, "nothing resent:");
  if (!status_->kept) {
    return bad_argument("nothing resent: the viewer keeps what it sends only when connected with "
                        "keep_sent");
  }
  // A restart not yet reported is told first and nothing is sent; the caller's next resend() then
  // goes to the new server.
  if (Error restarted = notice_restart()) {
    return Error(restarted.code(), "nothing resent: " + restarted.message());
  }
  const Kept& kept = *status_->kept;
  // Pointers into the kept store and not copies: the lock is held to the end, and nothing in this
  // call changes what is kept.
  std::vector<const std::vector<std::uint8_t>*> messages;
  if (!kept.background.empty()) messages.push_back(&kept.background);
  // Each object's messages in the order sent, the objects in id order.
  std::vector<std::size_t> order(kept.objects.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Compares ids alone, so it must be the stable sort: the messages of one object have equal keys,
  // and its begin, points and end would be mixed up if their order were not preserved. Sorting
  // positions leaves the kept list itself untouched.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return kept.objects[a].first < kept.objects[b].first;
  });
  for (std::size_t i : order) messages.push_back(&kept.objects[i].second);
  if (!kept.camera.empty()) messages.push_back(&kept.camera);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const XQueueResult result =
        deliver(messages[i]->data(), static_cast<std::uint32_t>(messages[i]->size()));
    if (result != XQueueResult::Ok) {
      return failed(result, "resend: " + std::to_string(i) + " of " +
                                std::to_string(messages.size()) + " messages went; " +
                                failure_words(result));
    }
  }
  return Error();
}

}  // namespace qvx
