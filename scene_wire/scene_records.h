// scene_records.h: the fixed-layout records that carry scene commands to the
// render server, one record image per queue message.
//
// The render server reads the same layouts, so every offset, width and byte
// order here is binding: little-endian, double = IEEE-754 binary64 on 8-byte
// offsets, float = binary32. docs/scene-records.md gives them byte by byte;
// the static_asserts below check the same offsets.
//
// A record is plain memory owned by whoever allocates it; it is zero-filled
// when allocated (value-initialise: `SceneRecord record{};`), the fill
// operations set their defaults, and fields that nobody sets travel as zero.
// Each command is sent as the first n bytes of its record:
//
//   "clearAll"       184   header only
//   "new"            184   filled SceneRecord, header part
//   "write"         1992   SceneRecord with one chunk of points
//   "delete"         184   header only, object_id set
//   "setCamera"      272   CameraRecord
//   "setBackGround"  200   BackgroundRecord, record_kind 8
//   "render"         184   header only

#ifndef QVX_SCENE_WIRE_SCENE_RECORDS_H_
#define QVX_SCENE_WIRE_SCENE_RECORDS_H_

#include <cstddef>
#include <cstdint>

inline constexpr std::int32_t kKindPolyline = 4;
inline constexpr std::int32_t kKindCamera = 6;
inline constexpr std::int32_t kKindPointObject = 7;
inline constexpr std::int32_t kKindBackground = 8;

inline constexpr std::size_t kCommandBytes = 16;
inline constexpr std::size_t kHeaderBytes = 184;
inline constexpr std::size_t kSceneRecordBytes = 1992;
inline constexpr std::size_t kCameraRecordBytes = 272;
inline constexpr std::size_t kBackgroundRecordBytes = 200;
inline constexpr std::size_t kPointsPerRecord = 64;
inline constexpr std::uint32_t kPointBytes = 28;
inline constexpr std::uint32_t kFloatsPerPoint = 7;
inline constexpr std::uint32_t kPointAreaBytes = 1792;

inline constexpr char kCommandClearAll[] = "clearAll";
inline constexpr char kCommandNew[] = "new";
inline constexpr char kCommandWrite[] = "write";
inline constexpr char kCommandDelete[] = "delete";
inline constexpr char kCommandSetCamera[] = "setCamera";
inline constexpr char kCommandSetBackground[] = "setBackGround";
inline constexpr char kCommandRender[] = "render";

// One point: its position, then four values that the client passes through.
struct PointSample {
  float x, y, z;
  float value_1, value_2, value_3, value_4;
};

// The common header of every record (offsets 0-183).
struct RecordHeader {
  char command[kCommandBytes];      //   0: zero-terminated command text
  std::int32_t object_id;           //  16
  std::uint8_t mark;                //  20
  std::uint8_t client_tag;          //  21
  std::uint8_t pad_22[2];           //  22
  double vec_a[3];                  //  24
  double vec_b[3];                  //  48
  std::int32_t colour[3];           //  72
  std::uint8_t pad_84[4];           //  84
  double vec_c[3];                  //  88
  double scalar_a;                  // 112
  double scalar_b;                  // 120
  double vec_d[3];                  // 128
  std::uint8_t byte_a;              // 152
  std::uint8_t pad_153[7];          // 153
  std::int32_t record_kind;         // 160
  std::int32_t word_a;              // 164
  std::int32_t word_b;              // 168
  std::int32_t word_c;              // 172
  std::uint32_t floats_per_point;   // 176
  std::uint32_t bytes_per_point;    // 180
};

// Kinds 4 (polyline) and 7 (point object). For kind 7 the point count lies
// at offset 192, where kind 4 keeps scalar_c; both views are given.
struct SceneRecord {
  RecordHeader header;                      //    0
  std::uint32_t point_count;                //  184 (kind 4)
  std::uint8_t option_a;                    //  188 (kind 4)
  std::uint8_t option_b;                    //  189 (kind 4)
  std::uint8_t pad_190[2];                  //  190
  union {
    float scalar_c;                         //  192 (kind 4)
    std::uint32_t point_object_count;       //  192 (kind 7)
  };
  PointSample points[kPointsPerRecord];     //  196
  std::uint8_t pad_1988[4];                 // 1988
};

struct CameraRecord {
  RecordHeader header;       //   0
  double eye[3];             // 184
  double target[3];          // 208
  double near_distance;      // 232
  double far_distance;       // 240
  double vec_e[3];           // 248
};

struct BackgroundRecord {
  RecordHeader header;        //   0
  std::uint8_t values[16];    // 184: the caller's
};

static_assert(sizeof(PointSample) == kPointBytes);
static_assert(offsetof(PointSample, value_4) == 24);
static_assert(sizeof(RecordHeader) == kHeaderBytes);
static_assert(offsetof(RecordHeader, object_id) == 16);
static_assert(offsetof(RecordHeader, mark) == 20);
static_assert(offsetof(RecordHeader, client_tag) == 21);
static_assert(offsetof(RecordHeader, vec_a) == 24);
static_assert(offsetof(RecordHeader, vec_b) == 48);
static_assert(offsetof(RecordHeader, colour) == 72);
static_assert(offsetof(RecordHeader, vec_c) == 88);
static_assert(offsetof(RecordHeader, scalar_a) == 112);
static_assert(offsetof(RecordHeader, scalar_b) == 120);
static_assert(offsetof(RecordHeader, vec_d) == 128);
static_assert(offsetof(RecordHeader, byte_a) == 152);
static_assert(offsetof(RecordHeader, record_kind) == 160);
static_assert(offsetof(RecordHeader, word_a) == 164);
static_assert(offsetof(RecordHeader, word_b) == 168);
static_assert(offsetof(RecordHeader, word_c) == 172);
static_assert(offsetof(RecordHeader, floats_per_point) == 176);
static_assert(offsetof(RecordHeader, bytes_per_point) == 180);
static_assert(sizeof(SceneRecord) == kSceneRecordBytes);
static_assert(offsetof(SceneRecord, point_count) == 184);
static_assert(offsetof(SceneRecord, option_a) == 188);
static_assert(offsetof(SceneRecord, option_b) == 189);
static_assert(offsetof(SceneRecord, scalar_c) == 192);
static_assert(offsetof(SceneRecord, point_object_count) == 192);
static_assert(offsetof(SceneRecord, points) == 196);
static_assert(sizeof(SceneRecord::points) == kPointAreaBytes);
static_assert(sizeof(CameraRecord) == kCameraRecordBytes);
static_assert(offsetof(CameraRecord, eye) == 184);
static_assert(offsetof(CameraRecord, target) == 208);
static_assert(offsetof(CameraRecord, near_distance) == 232);
static_assert(offsetof(CameraRecord, far_distance) == 240);
static_assert(offsetof(CameraRecord, vec_e) == 248);
static_assert(sizeof(BackgroundRecord) == kBackgroundRecordBytes);
static_assert(offsetof(BackgroundRecord, values) == 184);

// Gives a zero-filled object record of kind 4 or 7 its defaults: id, kind,
// mark 1, the tag, vec_b and vec_c (1, 1, 1), colour (100, 100, 100),
// scalar_a 5, scalar_b 1, 7 floats and 28 bytes per point. The point
// extension is left alone.
void fill_object_defaults(SceneRecord* record, std::int32_t kind,
                          std::int32_t id, std::uint8_t tag);

// Gives a zero-filled camera record its defaults: kind 6, mark 1, the tag,
// eye (10, 10, 1000), target (10, 10, 0), near 900, far 1100. object_id and
// the other header fields are left alone.
void fill_camera_defaults(CameraRecord* record, std::uint8_t tag);

#endif  // QVX_SCENE_WIRE_SCENE_RECORDS_H_
