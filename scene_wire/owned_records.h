// owned_records.h: the server's own records for objects that belong to one
// program: many programs draw into one scene, each object built aside and
// swapped in whole under its name.
//
// The seed's records (scene_records.h) carry no sender: two programs that
// both number their objects from 1 would write into each other's. Every
// record here carries its owner instead, the 64-bit `owner` at offset 16
// (never 0, which stands for the seed's records): drawn at random once per
// connection, or made from a label the program chose (so that a program
// run again, or several that agree on it, share one set of names). A build
// is known by its owner, the connection's random 32-bit `sender` (offset
// 28) and its `build` number, so that interleaved messages of several
// programs, with the same names and the same build numbers, never meet.
//
// An object travels as one build:
//   "objBegin"   384 bytes  what the object is: kind, style, colours, name
//   "objPoints" 1832 bytes  up to 64 points from index `first` on, in order
//   "objEnd"      64 bytes  the build is complete: swap it in
// The server keeps a build aside until its "objEnd", then puts it into the
// scene in one step, replacing whole the sender's object of the same name:
// a picture shows the old object or the new one, never part of either.
// A named group (many polylines of one call: `parts` > 1, each build one
// `part` of the `group`) is put in when its last part ends, replacing
// every object of that name at once.
// Two more commands act on what the sender owns:
//   "objRemove"  224 bytes  remove the sender's object of a name (or, when
//                           `of_owner` is given, that program's)
//   "ownerClear"  64 bytes  remove every object and build of the sender
//
// The seed's records stay as they are; a server that does not know these
// commands skips them as unknown. Layout rules as scene_records.h: little-
// endian, zero-filled, texts zero-terminated within their field (UTF-8).
// docs/scene-records.md gives every record byte by byte; the static_asserts
// below check the same offsets.
//
// Meshes and labels use the same build: an "objBegin" of kind 9 (a mesh)
// or 10 (a label) says how many items of their second sort follow
// (`item_total`: a mesh's triangles, a label's bytes of text), and records
// of their own travel between the begin and the end with the same owner
// and build, each from its own `first` on, in order as points are:
//   "objFaces"  1832 bytes  up to 149 triangles of a mesh
//   "objText"    296 bytes  up to 256 bytes of a label's UTF-8 text
// A mesh's points are its vertices; a label's one point is where it is.

#ifndef QVX_SCENE_WIRE_OWNED_RECORDS_H_
#define QVX_SCENE_WIRE_OWNED_RECORDS_H_

#include <cstddef>
#include <cstdint>

#include "scene_wire/scene_records.h"
#include "scene_wire/shape_records.h"

inline constexpr char kCommandObjectBegin[] = "objBegin";
inline constexpr char kCommandObjectPoints[] = "objPoints";
inline constexpr char kCommandObjectEnd[] = "objEnd";
inline constexpr char kCommandObjectRemove[] = "objRemove";
inline constexpr char kCommandOwnerClear[] = "ownerClear";
inline constexpr char kCommandObjectFaces[] = "objFaces";
inline constexpr char kCommandObjectText[] = "objText";

inline constexpr std::size_t kObjectBeginBytes = 384;
inline constexpr std::size_t kObjectPointsBytes = 1832;
inline constexpr std::size_t kObjectEndBytes = 64;
inline constexpr std::size_t kObjectRemoveBytes = 224;
inline constexpr std::size_t kOwnerClearBytes = 64;
inline constexpr std::size_t kObjectFacesBytes = 1832;
inline constexpr std::size_t kObjectTextBytes = 296;
inline constexpr std::size_t kFacesPerObjectRecord = 149;
// kMaxLabelBytes (shape_records.h): a label's whole text fits one record.
inline constexpr std::size_t kTextPerObjectRecord = 256;

// Field widths, terminator included: a name holds at most 127 bytes.
inline constexpr std::size_t kNameBytes = 128;
inline constexpr std::size_t kScaleBytes = 48;
inline constexpr std::size_t kOwnerLabelBytes = 48;

// `draw` bits of "objBegin": as the seed's option_a.
inline constexpr std::uint8_t kDrawBitLine = 1;
inline constexpr std::uint8_t kDrawBitMarkers = 2;
inline constexpr std::uint8_t kDrawBitArrows = 4;
// A mesh's (kind 9) draw bit 1: its edges drawn over it (wireframe).
inline constexpr std::uint8_t kDrawBitEdges = kDrawBitLine;

// `reading` of "objBegin": what a point's four values are.
enum class ValueReading : std::uint8_t {
  kNone = 0,     // not shown: the object's colour
  kScalar = 1,   // value_1 through the colour map
  kVector = 2,   // (value_2, value_3, value_4) an arrow per point
  kColour = 3,   // (value_2, value_3, value_4) red, green, blue, 0 to 1
};

// `colour_map` of "objBegin".
enum class ColourMapId : std::uint8_t {
  kCoolwarm = 0,  // blue, light grey, red: the seed's records' map
  kViridis = 1,
  kMagma = 2,
  kGreys = 3,
  kHsv = 4,       // cyclic: the hue circle, both ends red
};
inline constexpr std::uint8_t kColourMapCount = 5;

// `range_kind` of "objBegin": the scalars' range.
enum class RangeKind : std::uint8_t {
  kOwn = 0,    // the object's lowest to highest finite value_1
  kGiven = 1,  // range_low to range_high
  kScale = 2,  // the named scale's: over every object of the sender on it
};

// The first 32 bytes of every owned record.
struct OwnedHeader {
  char command[kCommandBytes];  //  0
  std::uint64_t owner;          // 16: whose objects, never 0
  std::uint32_t build;          // 24: the object being built (begin/points/end)
  std::uint32_t sender;         // 28: the connection, drawn at random
};

struct ObjectBeginRecord {
  OwnedHeader header;                    //   0
  std::int32_t kind;                     //  32: 4 polyline, 7 point set, 9 mesh, 10 label
  std::uint32_t point_total;             //  36: points that will follow
  std::uint8_t draw;                     //  40: kDrawBit*
  std::uint8_t reading;                  //  41: ValueReading
  std::uint8_t colour_map;               //  42: ColourMapId
  std::uint8_t range_kind;               //  43: RangeKind
  float size;                            //  44: scene units, as scalar_c
  float colour[3];                       //  48: red, green, blue, 0 to 1
  std::uint32_t item_total;              //  60: 9 triangles, 10 text bytes; else 0
  double range_low;                      //  64: with kGiven
  double range_high;                     //  72
  char name[kNameBytes];                 //  80: "" unnamed
  char scale[kScaleBytes];               // 208: with kScale: the scale's name
  char scale_label[kScaleBytes];         // 256: the scale's bar title
  char owner_label[kOwnerLabelBytes];    // 304: the sender, for log and overlay
  std::uint32_t part;                    // 352: this object's place in its group
  std::uint32_t parts;                   // 356: the group's objects; 0 or 1 alone
  std::uint32_t group;                   // 360: the group's first build (same sender)
  float size_px;                         // 364: markers (a label's text) this many pixels; 0 default
  std::uint8_t reserved_368[16];         // 368: 0
};

struct ObjectPointsRecord {
  OwnedHeader header;                    //   0
  std::uint32_t first;                   //  32: index of points[0] in the object
  std::uint32_t count;                   //  36: 1 to 64
  PointSample points[kPointsPerRecord];  //  40
};

struct ObjectEndRecord {
  OwnedHeader header;              //  0
  std::uint32_t point_total;       // 32: points sent in the build
  std::uint32_t item_total;        // 36: faces or text bytes sent (kinds 9, 10); else 0
  std::uint8_t reserved_40[24];    // 40: 0
};

struct ObjectFacesRecord {
  OwnedHeader header;                       //    0
  std::uint32_t first;                      //   32: index of faces[0] in the mesh
  std::uint32_t count;                      //   36: 1 to 149
  MeshFace faces[kFacesPerObjectRecord];    //   40: vertex numbers of the build
  std::uint8_t reserved_1828[4];            // 1828: 0
};

struct ObjectTextRecord {
  OwnedHeader header;                       //   0
  std::uint32_t first;                      //  32: the byte of the text text[0] is
  std::uint32_t count;                      //  36: 1 to 256
  char text[kTextPerObjectRecord];          //  40: UTF-8, not terminated
};

struct ObjectRemoveRecord {
  OwnedHeader header;                 //   0 (build unused, 0)
  char name[kNameBytes];              //  32
  char of_owner[kOwnerLabelBytes];    // 160: "" the sender's; else a label
  std::uint8_t reserved_208[16];      // 208: 0
};

struct OwnerClearRecord {
  OwnedHeader header;              //  0 (build unused, 0)
  std::uint8_t reserved_32[32];    // 32: 0
};

static_assert(sizeof(OwnedHeader) == 32);
static_assert(offsetof(OwnedHeader, owner) == 16);
static_assert(offsetof(OwnedHeader, build) == 24);
static_assert(offsetof(OwnedHeader, sender) == 28);
static_assert(sizeof(ObjectBeginRecord) == kObjectBeginBytes);
static_assert(offsetof(ObjectBeginRecord, kind) == 32);
static_assert(offsetof(ObjectBeginRecord, point_total) == 36);
static_assert(offsetof(ObjectBeginRecord, draw) == 40);
static_assert(offsetof(ObjectBeginRecord, reading) == 41);
static_assert(offsetof(ObjectBeginRecord, colour_map) == 42);
static_assert(offsetof(ObjectBeginRecord, range_kind) == 43);
static_assert(offsetof(ObjectBeginRecord, size) == 44);
static_assert(offsetof(ObjectBeginRecord, colour) == 48);
static_assert(offsetof(ObjectBeginRecord, item_total) == 60);
static_assert(offsetof(ObjectBeginRecord, range_low) == 64);
static_assert(offsetof(ObjectBeginRecord, range_high) == 72);
static_assert(offsetof(ObjectBeginRecord, name) == 80);
static_assert(offsetof(ObjectBeginRecord, scale) == 208);
static_assert(offsetof(ObjectBeginRecord, scale_label) == 256);
static_assert(offsetof(ObjectBeginRecord, owner_label) == 304);
static_assert(offsetof(ObjectBeginRecord, part) == 352);
static_assert(offsetof(ObjectBeginRecord, parts) == 356);
static_assert(offsetof(ObjectBeginRecord, group) == 360);
static_assert(offsetof(ObjectBeginRecord, size_px) == 364);
static_assert(sizeof(ObjectPointsRecord) == kObjectPointsBytes);
static_assert(offsetof(ObjectPointsRecord, first) == 32);
static_assert(offsetof(ObjectPointsRecord, count) == 36);
static_assert(offsetof(ObjectPointsRecord, points) == 40);
static_assert(sizeof(ObjectEndRecord) == kObjectEndBytes);
static_assert(offsetof(ObjectEndRecord, point_total) == 32);
static_assert(offsetof(ObjectEndRecord, item_total) == 36);
static_assert(sizeof(ObjectFacesRecord) == kObjectFacesBytes);
static_assert(offsetof(ObjectFacesRecord, first) == 32);
static_assert(offsetof(ObjectFacesRecord, count) == 36);
static_assert(offsetof(ObjectFacesRecord, faces) == 40);
static_assert(sizeof(ObjectTextRecord) == kObjectTextBytes);
static_assert(offsetof(ObjectTextRecord, first) == 32);
static_assert(offsetof(ObjectTextRecord, count) == 36);
static_assert(offsetof(ObjectTextRecord, text) == 40);
static_assert(kTextPerObjectRecord == kMaxLabelBytes);
static_assert(sizeof(ObjectRemoveRecord) == kObjectRemoveBytes);
static_assert(offsetof(ObjectRemoveRecord, name) == 32);
static_assert(offsetof(ObjectRemoveRecord, of_owner) == 160);
static_assert(sizeof(OwnerClearRecord) == kOwnerClearBytes);

#endif  // QVX_SCENE_WIRE_OWNED_RECORDS_H_
