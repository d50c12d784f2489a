// shape_records.h: the server's own record kinds for surfaces and labels,
// beside the seed's records (scene_records.h), whose layouts they reuse.
// The seed's client never sends them; a server that does not know them
// skips them as unknown commands. docs/scene-records.md, "Meshes and
// labels", gives them byte by byte; the static_asserts below check the
// same offsets.
//
// A mesh (kind 9) is made as any object is: a "new" of its header (184
// bytes, record_kind 9), then its vertices in "write" records laid out as a
// polyline's (the count at offset 184, 28-byte samples: x, y, z, the
// vertex's scalar, its red, green, blue from 0 to 1), then its triangles in
// "faces" records, each index a vertex sent before it. The "new" header
// says how it is drawn:
//
//   word_a     kMeshWireframe | kMeshScalars | kMeshColours | kMeshRange
//   vec_a[0,1] the scalars' range (low, high) when kMeshRange is set
//
// A label (kind 10) is one "label" record: the header (object_id, colour in
// percent, vec_a its 3-D position, scalar_a its text height in pixels, 0
// for the server's size) and its UTF-8 text.
//
// Markers' size in pixels (kinds 4 and 7) rides in the "new" header's
// word_a: 0, the seed's value, keeps the server's sizes; 1 ... 256 draws
// every marker of the object that many pixels across.

#ifndef QVX_SCENE_WIRE_SHAPE_RECORDS_H_
#define QVX_SCENE_WIRE_SHAPE_RECORDS_H_

#include <cstddef>
#include <cstdint>

#include "scene_wire/scene_records.h"

inline constexpr std::int32_t kKindMesh = 9;
inline constexpr std::int32_t kKindLabel = 10;

inline constexpr char kCommandFaces[] = "faces";
inline constexpr char kCommandLabel[] = "label";

inline constexpr std::size_t kFacesRecordBytes = 1992;
inline constexpr std::size_t kFacesPerRecord = 150;
inline constexpr std::size_t kLabelRecordBytes = 1992;
// A label's text, in bytes of UTF-8; the record has room for 1800.
inline constexpr std::size_t kMaxLabelBytes = 256;
inline constexpr std::size_t kLabelTextAreaBytes = 1800;

// The mesh's "new" word_a.
inline constexpr std::int32_t kMeshWireframe = 1;  // its edges drawn over it
inline constexpr std::int32_t kMeshScalars = 2;    // value_1 through the map
inline constexpr std::int32_t kMeshColours = 4;    // value_2..4 as red, green, blue
inline constexpr std::int32_t kMeshRange = 8;      // vec_a[0], vec_a[1]: the range

// Markers' size in pixels in the "new" word_a of kinds 4 and 7.
inline constexpr std::int32_t kMaxMarkerPixels = 256;

// One triangle: three indices of the mesh's vertices, in the order received
// from 0. Either winding; both sides are lit.
struct MeshFace {
  std::uint32_t a, b, c;
};

// "faces": the triangles of mesh object_id, appended in order.
struct FacesRecord {
  RecordHeader header;                     //    0: command, object_id
  std::uint32_t face_count;                //  184: 0 ... 150
  MeshFace faces[kFacesPerRecord];         //  188
  std::uint8_t pad_1988[4];                // 1988
};

// "label": makes or replaces label object_id.
struct LabelRecord {
  RecordHeader header;                     //    0: command, object_id, colour,
                                           //       vec_a position, scalar_a size
  std::uint32_t text_bytes;                //  184: 0 ... kMaxLabelBytes
  char text[kLabelTextAreaBytes];          //  188: UTF-8, not terminated
  std::uint8_t pad_1988[4];                // 1988
};

static_assert(sizeof(MeshFace) == 12);
static_assert(sizeof(FacesRecord) == kFacesRecordBytes);
static_assert(offsetof(FacesRecord, face_count) == 184);
static_assert(offsetof(FacesRecord, faces) == 188);
static_assert(sizeof(LabelRecord) == kLabelRecordBytes);
static_assert(offsetof(LabelRecord, text_bytes) == 184);
static_assert(offsetof(LabelRecord, text) == 188);
static_assert(kFacesRecordBytes == kSceneRecordBytes &&
              kLabelRecordBytes == kSceneRecordBytes,
              "no record is larger than the seed's largest");

#endif  // QVX_SCENE_WIRE_SHAPE_RECORDS_H_
