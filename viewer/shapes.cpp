// shapes.cpp: qvx::Viewer's meshes and labels, as the server's own records
// (scene_wire/shape_records.h). Everything is checked before the first
// message goes; a failure later says how far the call got.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "scene_wire/scene_records.h"
#include "scene_wire/shape_records.h"
#include "scene_wire/utf8.h"
#include "viewer/viewer.h"
#include "viewer/viewer_records.h"

namespace qvx {
namespace {

Error refused(const std::string& what, const std::string& why) {
  return Error(XQueueResult::BadArgument, what + ": " + why + "; nothing was sent");
}

// The byte at which `text` stops being UTF-8 (utf8.h), or text.size() when
// it is UTF-8 throughout.
std::size_t utf8_end(const std::string& text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  char32_t cp = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t n = utf8_character(s, text.size(), i, &cp);
    if (n == 0) return i;
    i += n;
  }
  return i;
}

}  // namespace

bool Viewer::deliver_part(ObjectId id, const void* record, std::uint32_t bytes,
                          const std::string& what, std::size_t sent, std::size_t messages,
                          Error* error) {
  const XQueueResult result = deliver(record, bytes);
  if (result == XQueueResult::Ok) {
    keep(id, record, bytes);
    return true;
  }
  std::string sentence = what + " not delivered whole: " + std::to_string(sent) + " of its " +
                         std::to_string(messages) + " messages went; " + failure_words(result);
  if (result == XQueueResult::WaitFailed) {
    sentence += " for " + std::to_string(send_timeout_ms_) + " ms";
  }
  *error = Error(result, sentence + " " + code_text(result));
  return false;
}

Result<ObjectId> Viewer::mesh(const MeshGeometry& g, const MeshStyle& style) {
  const std::string what = "mesh";
  const auto lock = begin_call();
  if (!queue_endpoint_) return not_open(calls_ != nullptr, "mesh");
  if (Error restarted = notice_restart()) {
    return Error(restarted.code(), "mesh not sent: " + restarted.message());
  }
  const std::size_t n = g.vertices.size();
  const std::size_t f = g.faces.size();
  if (n > kMaxScenePoints) {
    return refused(what, std::to_string(n) + " vertices is more than the scene holds (" +
                             std::to_string(kMaxScenePoints) + " points)");
  }
  if (f > kMaxSceneTriangles) {
    return refused(what, std::to_string(f) + " triangles is more than the scene holds (" +
                             std::to_string(kMaxSceneTriangles) + ")");
  }
  if (f == 0) return refused(what, "it has no faces");
  for (std::size_t i = 0; i < f; ++i) {
    for (std::size_t k = 0; k < 3; ++k) {
      const std::int64_t v = g.faces.at(i, k);
      if (v < 0 || static_cast<std::uint64_t>(v) >= n) {
        return refused(what, "face " + std::to_string(i) + " names vertex " + std::to_string(v) +
                                 ", but the vertices run from 0 to " +
                                 std::to_string(static_cast<std::int64_t>(n) - 1));
      }
    }
  }
  if (!g.scalars.empty() && g.scalars.size() != n) {
    return refused(what, std::to_string(g.scalars.size()) + " scalars for " + std::to_string(n) +
                             " vertices (one per vertex)");
  }
  if (!g.colours.empty() && g.colours.size() != n) {
    return refused(what, std::to_string(g.colours.size()) + " colours for " + std::to_string(n) +
                             " vertices (one per vertex)");
  }
  if (!g.scalars.empty() && !g.colours.empty()) {
    return refused(what, "scalars and colours cannot both colour it; give one of them");
  }
  for (std::size_t i = 0; i < g.colours.size(); ++i) {
    for (std::size_t k = 0; k < 3; ++k) {
      const float c = g.colours.at(i, k);
      if (!(c >= 0.0f && c <= 1.0f)) {
        return refused(what, "colour " + std::to_string(i) +
                                 " is outside 0 to 1 (red, green and blue each from 0 to 1)");
      }
    }
  }
  if (const std::string c = colour_problem(style.colour); !c.empty()) return refused(what, c);
  const bool ranged = style.range_low != style.range_high;
  if (ranged && !(std::isfinite(style.range_low) && std::isfinite(style.range_high) &&
                  style.range_low < style.range_high)) {
    return refused(what, "the range is low below high, both finite, not (" +
                             std::to_string(style.range_low) + ", " +
                             std::to_string(style.range_high) + ")");
  }

  const ObjectId id = next_id_++;
  shape_ids_.insert(id);
  SceneRecord record{};
  fill_object_defaults(&record, kKindMesh, id, 0);
  record.header.colour[0] = percent(style.colour.r);
  record.header.colour[1] = percent(style.colour.g);
  record.header.colour[2] = percent(style.colour.b);
  std::int32_t flags = style.wireframe ? kMeshWireframe : 0;
  if (!g.scalars.empty()) flags |= kMeshScalars;
  if (!g.colours.empty()) flags |= kMeshColours;
  if (ranged && !g.scalars.empty()) {
    flags |= kMeshRange;
    record.header.vec_a[0] = style.range_low;
    record.header.vec_a[1] = style.range_high;
  }
  record.header.word_a = flags;
  set_command(record.header, kCommandNew);

  const std::size_t vertex_records = (n + kPointsPerRecord - 1) / kPointsPerRecord;
  const std::size_t face_records = (f + kFacesPerRecord - 1) / kFacesPerRecord;
  const std::size_t messages = 1 + vertex_records + face_records;
  const std::string whole = what + " " + std::to_string(id) + " (" + std::to_string(n) +
                            " vertices, " + std::to_string(f) + " triangles)";
  std::size_t sent = 0;
  Error error;
  if (!deliver_part(id, &record, kHeaderBytes, whole, sent, messages, &error)) return error;
  ++sent;

  set_command(record.header, kCommandWrite);
  for (std::size_t first = 0; first < n; first += kPointsPerRecord) {
    const std::size_t chunk = std::min<std::size_t>(kPointsPerRecord, n - first);
    record.point_count = static_cast<std::uint32_t>(chunk);
    for (std::size_t i = 0; i < chunk; ++i) {
      const std::size_t p = first + i;
      PointSample& s = record.points[i];
      s.x = g.vertices.at(p, 0);
      s.y = g.vertices.at(p, 1);
      s.z = g.vertices.at(p, 2);
      s.value_1 = g.scalars.empty() ? 0.0f : g.scalars.at(p);
      s.value_2 = g.colours.empty() ? 0.0f : g.colours.at(p, 0);
      s.value_3 = g.colours.empty() ? 0.0f : g.colours.at(p, 1);
      s.value_4 = g.colours.empty() ? 0.0f : g.colours.at(p, 2);
    }
    if (!deliver_part(id, &record, kSceneRecordBytes, whole, sent, messages, &error)) return error;
    ++sent;
  }

  FacesRecord faces{};
  set_command(faces.header, kCommandFaces);
  faces.header.object_id = id;
  faces.header.record_kind = kKindMesh;
  for (std::size_t first = 0; first < f; first += kFacesPerRecord) {
    const std::size_t chunk = std::min<std::size_t>(kFacesPerRecord, f - first);
    faces.face_count = static_cast<std::uint32_t>(chunk);
    for (std::size_t i = 0; i < chunk; ++i) {
      faces.faces[i] = {static_cast<std::uint32_t>(g.faces.at(first + i, 0)),
                        static_cast<std::uint32_t>(g.faces.at(first + i, 1)),
                        static_cast<std::uint32_t>(g.faces.at(first + i, 2))};
    }
    if (!deliver_part(id, &faces, kFacesRecordBytes, whole, sent, messages, &error)) return error;
    ++sent;
  }
  return id;
}

Result<ObjectId> Viewer::label(const Vec3& position, const std::string& text,
                               const LabelStyle& style) {
  const std::string what = "label";
  const auto lock = begin_call();
  if (!queue_endpoint_) return not_open(calls_ != nullptr, "label");
  if (Error restarted = notice_restart()) {
    return Error(restarted.code(), "label not sent: " + restarted.message());
  }
  if (!(std::isfinite(position.x) && std::isfinite(position.y) && std::isfinite(position.z))) {
    return refused(what, "its position must be finite");
  }
  if (text.empty()) return refused(what, "its text is empty");
  if (text.size() > kMaxLabelBytes) {
    return refused(what, "its text is " + std::to_string(text.size()) +
                             " bytes long; a label holds at most " +
                             std::to_string(kMaxLabelBytes) + " bytes of UTF-8");
  }
  if (const std::size_t end = utf8_end(text); end != text.size()) {
    return refused(what, "its text is not UTF-8 from byte " + std::to_string(end) + " on");
  }
  if (text.find('\0') != std::string::npos) return refused(what, "its text holds a zero byte");
  if (const std::string c = colour_problem(style.colour); !c.empty()) return refused(what, c);
  if (!(style.size_px == 0.0f || (style.size_px >= 6.0f && style.size_px <= 96.0f &&
                                  style.size_px == std::floor(style.size_px)))) {
    return refused(what, "size_px is 0 (the server's) or a whole number of pixels from 6 to "
                         "96, not " + std::to_string(style.size_px));
  }
  const ObjectId id = next_id_++;
  shape_ids_.insert(id);
  LabelRecord record{};
  set_command(record.header, kCommandLabel);
  record.header.object_id = id;
  record.header.record_kind = kKindLabel;
  record.header.mark = 1;
  record.header.colour[0] = percent(style.colour.r);
  record.header.colour[1] = percent(style.colour.g);
  record.header.colour[2] = percent(style.colour.b);
  record.header.vec_a[0] = position.x;
  record.header.vec_a[1] = position.y;
  record.header.vec_a[2] = position.z;
  record.header.scalar_a = style.size_px;
  record.text_bytes = static_cast<std::uint32_t>(text.size());
  std::memcpy(record.text, text.data(), text.size());
  Error error;
  if (!deliver_part(id, &record, kLabelRecordBytes, what + " " + std::to_string(id), 0, 1, &error)) {
    return error;
  }
  return id;
}

}  // namespace qvx
