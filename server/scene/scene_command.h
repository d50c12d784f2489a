// scene_command.h: the typed scene commands that the decoder makes of
// received messages and that the scene applies.
//
// A command holds the server's own copy of every field it carries, so that
// nothing downstream of the decoder reads client bytes. A "write" holds both
// of the record's point layouts (the polyline count at offset 184, the point
// object count at 192): which one counts depends on the kind of the object
// it writes to, which only the scene knows.
//
// Threads: plain values.

#ifndef QVX_SERVER_SCENE_SCENE_COMMAND_H_
#define QVX_SERVER_SCENE_SCENE_COMMAND_H_

#include <array>
#include <cstdint>
#include <variant>

#include <string>

#include "scene_wire/owned_records.h"
#include "scene_wire/scene_records.h"
#include "scene_wire/shape_records.h"

enum class Command : std::uint8_t {
  kNone,  // not decoded: the text was not terminated or not known
  kClearAll,
  kNew,
  kWrite,
  kDelete,
  kSetCamera,
  kSetBackground,
  kRender,
  kFaces,  // the server's own: shape_records.h
  kLabel,
  // The owned records (owned_records.h).
  kObjectBegin,
  kObjectPoints,
  kObjectEnd,
  kObjectRemove,
  kOwnerClear,
  kObjectFaces,
  kObjectText,
};

// Why a message was skipped, whether the decoder refused it (the first four)
// or the scene did (the rest).
enum class SkipReason : std::uint8_t {
  kNone,
  kOversized,            // longer than any record
  kUnterminatedCommand,  // no zero byte within the command text's 16 bytes
  kUnknownCommand,
  kTooShort,             // shorter than the command's record
  kUnterminatedText,     // a text field of an owned record without its zero
  kNoOwner,              // an owned record with owner 0
  kTooManyPoints,        // a "write" with a point count above 64
  kUnknownObject,        // a "write" or "delete" for an id not in the scene
  kNoPointsForKind,      // a "write" for an object whose kind has no points
  kSceneFull,            // the scene's object, point or face bound would be passed
  kTooManyFaces,         // a "faces" with a face count above 150
  kNoFacesForKind,       // a "faces" for an object that is not a mesh
  kFaceOutOfRange,       // a face's index is not a vertex received before it
  kLabelTooLong,         // a "label" of more than kMaxLabelBytes of text
  kBadObject,            // an "objBegin" whose kind or options are not known
  kUnknownBuild,         // "objPoints" or "objEnd" of no build in progress
  kOutOfOrder,           // "objPoints" not at the build's next point
  kBeyondTotal,          // "objPoints" past the build's declared points
  kIncomplete,           // "objEnd" of a build short of its points
  kUnknownName,          // "objRemove" of a name no object has
  kNoTextForKind,        // an "objText" for a build that is not a label
};

// A short token for the trace ("too-short") and a phrase for the log.
const char* skip_reason_code(SkipReason reason);
const char* skip_reason_text(SkipReason reason);

struct ClearAllCommand {};

struct NewCommand {
  RecordHeader settings{};  // the whole header of the "new" record
};

struct WriteCommand {
  std::int32_t id = 0;
  // Kind 4's view of the record.
  std::uint32_t polyline_count = 0;
  std::uint8_t option_a = 0;
  std::uint8_t option_b = 0;
  float scalar_c = 0.0f;
  // Kind 7's view: the count at offset 192.
  std::uint32_t point_object_count = 0;
  // All 64 slots as sent; the scene takes as many as the count of the
  // object's kind says, and for kind 7 only the first 16 bytes of each.
  std::array<PointSample, kPointsPerRecord> slots{};
};

struct DeleteCommand {
  std::int32_t id = 0;
};

struct SetCameraCommand {
  CameraRecord camera{};
};

struct SetBackgroundCommand {
  std::int32_t kind = 0;
  std::array<std::uint8_t, 16> values{};
};

// A plain "render", or a tagged one (record_kind 9, scene_wire/server_status.h):
// the client's id and ticket go into the status, and the flags may ask for
// the picture in the picture section.
struct RenderCommand {
  bool tagged = false;
  std::uint64_t client = 0;
  std::uint64_t ticket = 0;
  std::uint32_t flags = 0;
};

// "faces": up to 150 triangles for mesh `id`; the scene checks them.
struct FacesCommand {
  std::int32_t id = 0;
  std::uint32_t face_count = 0;
  std::array<MeshFace, kFacesPerRecord> faces{};
};

// "label": the header as sent (id, colour, position, size) and its text,
// at most kMaxLabelBytes of it kept; text_bytes as sent, for the check.
struct LabelCommand {
  RecordHeader settings{};
  std::uint32_t text_bytes = 0;
  std::string text;
};

// The owned records, each with its owner (never 0 once decoded: the
// decoder refuses 0) and the build it belongs to: `build` is the record's
// sender (high 32 bits) and build number (low 32), one stream's object.
struct ColourOptions {
  ColourMapId map = ColourMapId::kCoolwarm;
  RangeKind range = RangeKind::kOwn;
  double low = 0.0;  // with kGiven
  double high = 0.0;
  std::string scale;        // with kScale
  std::string scale_label;  // the bar's title; "" the scale's name
};

struct ObjectBeginCommand {
  std::uint64_t owner = 0;
  std::uint64_t build = 0;
  std::int32_t kind = 0;
  std::uint32_t point_total = 0;
  std::uint8_t draw = 0;
  std::uint8_t reading = 0;       // ValueReading, as sent
  std::uint8_t colour_map = 0;    // ColourMapId, as sent
  std::uint8_t range_kind = 0;    // RangeKind, as sent
  float size = 0.0f;
  std::array<float, 3> colour{};  // 0 to 1, as sent
  std::uint32_t item_total = 0;
  double range_low = 0.0;
  double range_high = 0.0;
  std::string name;
  std::string scale;
  std::string scale_label;
  std::string owner_label;
  std::uint32_t part = 0;
  std::uint32_t parts = 0;
  std::uint64_t group = 0;  // the sender and its group's first build
  float size_px = 0.0f;
};

struct ObjectPointsCommand {
  std::uint64_t owner = 0;
  std::uint64_t build = 0;
  std::uint32_t first = 0;
  std::uint32_t count = 0;
  std::array<PointSample, kPointsPerRecord> points{};
};

struct ObjectEndCommand {
  std::uint64_t owner = 0;
  std::uint64_t build = 0;
  std::uint32_t point_total = 0;
  std::uint32_t item_total = 0;
};

struct ObjectFacesCommand {
  std::uint64_t owner = 0;
  std::uint64_t build = 0;
  std::uint32_t first = 0;
  std::uint32_t count = 0;
  std::array<MeshFace, kFacesPerObjectRecord> faces{};
};

// The text's bytes as sent, at most kTextPerObjectRecord of them; count as
// sent, for the check.
struct ObjectTextCommand {
  std::uint64_t owner = 0;
  std::uint64_t build = 0;
  std::uint32_t first = 0;
  std::uint32_t count = 0;
  std::string text;
};

struct ObjectRemoveCommand {
  std::uint64_t owner = 0;
  std::string name;
  std::string of_owner;  // "" the sender's own object
};

struct OwnerClearCommand {
  std::uint64_t owner = 0;
};

using SceneCommand =
    std::variant<ClearAllCommand, NewCommand, WriteCommand, DeleteCommand,
                 SetCameraCommand, SetBackgroundCommand, RenderCommand,
                 FacesCommand, LabelCommand,
                 ObjectBeginCommand, ObjectPointsCommand, ObjectEndCommand,
                 ObjectRemoveCommand, OwnerClearCommand, ObjectFacesCommand,
                 ObjectTextCommand>;

#endif  // QVX_SERVER_SCENE_SCENE_COMMAND_H_
