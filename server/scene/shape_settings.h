// shape_settings.h: what an object keeps of its header beyond its id, kind
// and colour, for the server's own kinds (shape_records.h): how a mesh is
// coloured and whether its edges show, a label's place, size and text, and
// the markers' size in pixels of a point object or polyline.
//
// Threads: plain values.

#ifndef QVX_SERVER_SCENE_SHAPE_SETTINGS_H_
#define QVX_SERVER_SCENE_SHAPE_SETTINGS_H_

#include <array>
#include <cmath>
#include <cstdint>
#include <string>

#include "scene_wire/scene_records.h"
#include "scene_wire/shape_records.h"

struct ShapeSettings {
  // Kinds 4 and 7: every marker this many pixels across; 0 the server's
  // sizes. Values past kMaxMarkerPixels are clamped to it.
  float marker_pixels = 0.0f;
  // Kind 9: kMeshWireframe, kMeshScalars, kMeshColours, kMeshRange bits.
  std::int32_t mesh_flags = 0;
  float range_low = 0.0f;
  float range_high = 0.0f;
  // Kind 10: where, how tall in pixels (0: the server's size), what.
  std::array<double, 3> position{};
  float text_pixels = 0.0f;
  std::string text;

  static ShapeSettings of(const RecordHeader& header) {
    ShapeSettings s;
    if (header.record_kind == kKindPolyline ||
        header.record_kind == kKindPointObject) {
      if (header.word_a > 0) {
        s.marker_pixels = static_cast<float>(
            header.word_a < kMaxMarkerPixels ? header.word_a : kMaxMarkerPixels);
      }
    } else if (header.record_kind == kKindMesh) {
      s.mesh_flags = header.word_a;
      s.range_low = static_cast<float>(header.vec_a[0]);
      s.range_high = static_cast<float>(header.vec_a[1]);
    } else if (header.record_kind == kKindLabel) {
      s.position = {header.vec_a[0], header.vec_a[1], header.vec_a[2]};
      if (std::isfinite(header.scalar_a) && header.scalar_a > 0.0) {
        s.text_pixels = static_cast<float>(header.scalar_a);
      }
    }
    return s;
  }
};

#endif  // QVX_SERVER_SCENE_SHAPE_SETTINGS_H_
