// shapes.cpp: qvx::Viewer's meshes and labels, as owned builds
// (scene_wire/owned_records.h: "objFaces", "objText"), named and coloured
// as the other drawing calls' objects are. Everything is checked before
// the first message goes; a failure later says how far the call got.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "scene_wire/owned_records.h"
#include "scene_wire/scene_records.h"
#include "scene_wire/shape_records.h"
#include "scene_wire/utf8.h"
#include "viewer/viewer.h"
#include "viewer/viewer_records.h"

namespace qvx {
namespace {

// Every refusal built here ends with "nothing was sent", so it fits only the checks that come
// before send_object(). A failure after that is worded by send_object(), which counts the messages
// that went.
Error refused(const std::string& what, const std::string& why) {
  return Error(XQueueResult::BadArgument, what + ": " + why + "; nothing was sent");
}

// The byte at which `text` stops being UTF-8 (utf8.h), or text.size() when
// it is UTF-8 throughout.
std::size_t utf8_end(const std::string& text) {
  // Each round either returns or moves i on by the length of one character, so the loop ends.
  // Callers compare the result with text.size(): "ab" followed by a stray byte 0x80 gives 2 where
  // the size is 3, so the text is refused from byte 2 on.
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

// The lock is held from here to the return, so the object's messages go out with no other call's
// between them. send_object() comes last because it takes an id and starts sending; each check
// that can refuse the mesh has to stand before it.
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
  // The fill step below narrows the indices to 32 unsigned bits without looking at them again, so
  // each one is compared with the vertex count here. With no vertices every index is refused, and
  // the signed subtraction makes the sentence say "0 to -1" instead of a huge number.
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
      // Written as a negated "inside" test so that NaN, for which both comparisons are false, is
      // refused too.
      if (!(c >= 0.0f && c <= 1.0f)) {
        return refused(what, "colour " + std::to_string(i) +
                                 " is outside 0 to 1 (red, green and blue each from 0 to 1)");
      }
    }
  }
  if (const std::string c = colour_problem(style.colour); !c.empty()) return refused(what, c);
  // Equal ends mean that no range was given. NaN compares unequal even to itself, so a NaN end
  // counts as a given range and is then refused by the next test, as (5, 2) is.
  const bool ranged = style.range_low != style.range_high;
  if (ranged && !(std::isfinite(style.range_low) && std::isfinite(style.range_high) &&
                  style.range_low < style.range_high)) {
    return refused(what, "the range is low below high, both finite, not (" +
                             std::to_string(style.range_low) + ", " +
                             std::to_string(style.range_high) + ")");
  }

  // The naming and colour options as any drawing call's (viewer.cpp).
  Style as_style;
  // Style options that a mesh has no counterpart for keep their defaults here, and
  // checked_drawing() judges those as well.
  as_style.colour = style.colour;
  as_style.name = style.name;
  as_style.colour_map = style.colour_map;
  as_style.has_range = ranged;
  as_style.range_low = style.range_low;
  as_style.range_high = style.range_high;
  as_style.scale = style.scale;
  as_style.label = style.label;
  const Geometry geometry{g.vertices, g.scalars, {}, g.colours};
  const Drawing d = checked_drawing(as_style, geometry, true, "mesh");
  if (!d.problem.empty()) return Error(XQueueResult::BadArgument, d.problem + "; nothing was sent");

  Items items;
  items.total = static_cast<std::uint32_t>(f);
  // Rounded up, so a part-filled last record is counted: if a record held 100 faces, 250 faces
  // would take (250 + 99) / 100 = 3 records.
  items.records = (f + kFacesPerObjectRecord - 1) / kFacesPerObjectRecord;
  // send_object() calls this once per record before it returns, so a reference to g is enough. The
  // header handed in is that of "objBegin" with its owner, build and sender; replacing just the
  // command keeps the faces in the same build.
  items.fill = [&g, f](std::size_t k, const OwnedHeader& header, ItemRecord* item) {
    ObjectFacesRecord& r = item->faces;
    r.header = header;
    set_command(r.header, kCommandObjectFaces);
    const std::size_t first = k * kFacesPerObjectRecord;
    // With 100 faces to a record and 250 in all, record 2 starts at face 200 and holds the 50 that
    // are left.
    const std::size_t chunk = std::min<std::size_t>(kFacesPerObjectRecord, f - first);
    r.first = static_cast<std::uint32_t>(first);
    r.count = static_cast<std::uint32_t>(chunk);
    for (std::size_t i = 0; i < chunk; ++i) {
      r.faces[i] = {static_cast<std::uint32_t>(g.faces.at(first + i, 0)),
                    static_cast<std::uint32_t>(g.faces.at(first + i, 1)),
                    static_cast<std::uint32_t>(g.faces.at(first + i, 2))};
    }
    return static_cast<std::uint32_t>(kObjectFacesBytes);
  };
  // Draw bit 1 of a mesh: its edges.
  const Look look{static_cast<std::uint8_t>(style.wireframe ? kDrawBitEdges : 0), d.reading,
                  d.colour_map, d.range_kind};
  Sender sender;
  // d.bits is left out of the look: it speaks of lines, markers and arrows, while a mesh's draw
  // bits come from style.wireframe alone.
  return send_object(kKindMesh, geometry, look, as_style, Part{}, &sender, &items);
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
  // A zero byte is valid UTF-8, so it needs this test of its own.
  if (text.find('\0') != std::string::npos) return refused(what, "its text holds a zero byte");
  if (const std::string c = colour_problem(style.colour); !c.empty()) return refused(what, c);
  // Narrower than the 1 to 256 pixels checked_drawing() accepts. The comparison with floor()
  // refuses 12.5, and NaN fails each of the comparisons.
  if (!(style.size_px == 0.0f || (style.size_px >= 6.0f && style.size_px <= 96.0f &&
                                  style.size_px == std::floor(style.size_px)))) {
    return refused(what, "size_px is 0 (the server's) or a whole number of pixels from 6 to "
                         "96, not " + std::to_string(style.size_px));
  }
  Style as_style;
  as_style.colour = style.colour;
  as_style.name = style.name;
  as_style.size_px = style.size_px;
  // The position travels as a geometry of one point, so a label takes the same road as the other
  // objects: "objBegin", one "objPoints", one text record and "objEnd", four messages in all.
  const std::array<double, 3> at{position.x, position.y, position.z};
  const Geometry geometry{Points3::of_doubles(at.data(), 1), {}, {}, {}};
  // Passing false turns the markers bit on, so the "nothing to draw" refusal cannot arise. Of the
  // result just the problem is used; the label is sent with an empty Look.
  const Drawing d = checked_drawing(as_style, geometry, false, "label");
  if (!d.problem.empty()) return Error(XQueueResult::BadArgument, d.problem + "; nothing was sent");
  Items items;
  items.total = static_cast<std::uint32_t>(text.size());
  items.records = 1;
  // One record carries the whole text, so the record number is ignored. The kMaxLabelBytes check
  // above bounds the copy, and count tells the length, since no closing zero is written here.
  items.fill = [&text](std::size_t, const OwnedHeader& header, ItemRecord* item) {
    ObjectTextRecord& r = item->text;
    r.header = header;
    set_command(r.header, kCommandObjectText);
    r.first = 0;
    r.count = static_cast<std::uint32_t>(text.size());
    std::memcpy(r.text, text.data(), text.size());
    return static_cast<std::uint32_t>(kObjectTextBytes);
  };
  Sender sender;
  return send_object(kKindLabel, geometry, Look{}, as_style, Part{}, &sender, &items);
}

}  // namespace qvx
