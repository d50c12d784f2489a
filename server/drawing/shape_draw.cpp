// shape_draw.cpp: meshes and labels as the draw list holds them, and a
// mesh's buffers as the renderer uploads them.

#include "server/drawing/shape_draw.h"

#include <algorithm>
#include <cmath>

#include "server/drawing/draw_list.h"

namespace {

// Tests only the coordinates; the value fields may still be NaN, and mesh_buffers() checks those
// separately when it picks a colour.
bool finite(const PointSample& p) {
  return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
}

// Clamping before scaling keeps the result within 0 to 255, so the cast cannot wrap: 0.5 gives
// 128, 1.7 gives 255. A NaN passes through the clamp, so callers test for finite values first.
std::uint8_t unit_byte(float v) {
  return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
}

}  // namespace

// The entry keeps a pointer to the object, not a copy, so the object must outlive it.
MeshDraw mesh_draw(const SceneObject& object, std::size_t index,
                   std::optional<std::pair<float, float>>* bar_range) {
  MeshDraw m;
  m.id = object.id();
  m.index = index;
  m.mesh = &object;
  m.own = object_colour(object);
  if (object.owned) m.map = object.owned->colours.map;
  const std::int32_t flags = object.shape.mesh_flags;
  m.wireframe = (flags & kMeshWireframe) != 0;
  m.colours = (flags & kMeshColours) != 0;
  // Vertex colours win when both flags are set, and such a mesh then gets no bar range.
  m.scalars = !m.colours && (flags & kMeshScalars) != 0;
  // Cleared before the early return, so an optional that is reused cannot keep another mesh's
  // range.
  bar_range->reset();
  if (!m.scalars) return m;
  // A range that is not finite or runs backwards, such as 5 to 2, is ignored and the mesh's own
  // values are scanned instead.
  if ((flags & kMeshRange) != 0 && std::isfinite(object.shape.range_low) &&
      std::isfinite(object.shape.range_high) &&
      object.shape.range_low <= object.shape.range_high) {
    m.low = object.shape.range_low;
    m.high = object.shape.range_high;
    *bar_range = std::make_pair(m.low, m.high);
    return m;
  }
  bool any = false;
  for (const PointSample& p : object.points) {
    if (!std::isfinite(p.value_1)) continue;
    // The first finite value seeds both ends; starting from the default 0 would turn the values 3,
    // NaN, 7 into 0 to 7 instead of 3 to 7.
    m.low = any ? std::min(m.low, p.value_1) : p.value_1;
    m.high = any ? std::max(m.high, p.value_1) : p.value_1;
    any = true;
  }
  if (any) *bar_range = std::make_pair(m.low, m.high);
  else m.scalars = false;
  return m;
}

bool label_drawn(const SceneObject& object) {
  const auto& p = object.shape.position;
  return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]) &&
         !object.shape.text.empty();
}

LabelDraw label_draw(const SceneObject& object, std::size_t index) {
  LabelDraw l;
  l.id = object.id();
  l.index = index;
  l.colour = object_colour(object);
  // Zero, negative and NaN heights all fail the comparison and take the default.
  const float pixels = object.shape.text_pixels > 0.0f ? object.shape.text_pixels
                                                        : kDefaultLabelPixels;
  l.pixels = static_cast<int>(std::lround(std::clamp(pixels, 6.0f, 96.0f)));
  l.text = object.shape.text;
  return l;
}

std::vector<glm::vec3> mesh_normals(const std::vector<glm::vec3>& positions,
                                    const std::vector<std::uint32_t>& indices) {
  std::vector<glm::vec3> normals(positions.size(), glm::vec3(0.0f));
  // The bound skips an incomplete last triple. The indices are not checked here, so each must lie
  // below positions.size().
  for (std::size_t i = 0; i + 2 < indices.size(); i += 3) {
    const glm::vec3& a = positions[indices[i]];
    const glm::vec3& b = positions[indices[i + 1]];
    const glm::vec3& c = positions[indices[i + 2]];
    // The cross product's length is twice the area: the weight.
    const glm::vec3 n = glm::cross(b - a, c - a);
    normals[indices[i]] += n;
    normals[indices[i + 1]] += n;
    normals[indices[i + 2]] += n;
  }
  for (glm::vec3& n : normals) {
    const float length = glm::length(n);
    // The length is zero for a vertex without faces or whose faces cancel out; dividing by it
    // would give NaN.
    n = length > 0.0f && std::isfinite(length) ? n / length : glm::vec3(0, 0, 1);
  }
  return normals;
}

// Each point keeps its slot, usable or not, so face indices carry over to the vertices unchanged.
void mesh_buffers(const MeshDraw& mesh, const glm::dvec3& origin,
                  std::vector<MeshVertex>* vertices,
                  std::vector<std::uint32_t>* indices) {
  const PointList& points = mesh.mesh->points;
  std::vector<glm::vec3> positions(points.size());
  std::vector<bool> usable(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    const PointSample& p = points[i];
    usable[i] = finite(p);
    // Subtracted in double and narrowed after: floats near 1,000,000 lie 0.0625 apart, so
    // narrowing first could lose a detail of 0.01.
    positions[i] = usable[i] ? glm::vec3(glm::dvec3(p.x, p.y, p.z) - origin)
                             : glm::vec3(0.0f);
  }
  indices->clear();
  indices->reserve(mesh.mesh->faces.size() * 3);
  for (const MeshFace& f : mesh.mesh->faces) {
    // The scene holds only faces of vertices it had; checked again, so
    // that no index read here can pass the vertices.
    if (f.a >= points.size() || f.b >= points.size() || f.c >= points.size()) {
      continue;
    }
    // One bad corner drops the whole face, which would otherwise stretch to the placeholder at the
    // origin.
    if (!usable[f.a] || !usable[f.b] || !usable[f.c]) continue;
    indices->insert(indices->end(), {f.a, f.b, f.c});
  }
  // Computed from the kept triangles only, so dropped faces do not bend their neighbours' normals.
  const std::vector<glm::vec3> normals = mesh_normals(positions, *indices);
  vertices->resize(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    const PointSample& p = points[i];
    Rgb c = mesh.own;
    if (mesh.colours && std::isfinite(p.value_2) && std::isfinite(p.value_3) &&
        std::isfinite(p.value_4)) {
      c = {unit_byte(p.value_2), unit_byte(p.value_3), unit_byte(p.value_4)};
    } else if (mesh.scalars && std::isfinite(p.value_1)) {
      // Over 0 to 10, a value of 2.5 maps to 0.25. A range of no width takes the map's middle,
      // avoiding a division by zero.
      c = colour_map(mesh.high > mesh.low ? (p.value_1 - mesh.low) / (mesh.high - mesh.low)
                                          : 0.5f,
                     mesh.map);
    }
    (*vertices)[i] = {positions[i], normals[i], {c.r, c.g, c.b, 255}};
  }
}

void mesh_edges(const std::vector<MeshVertex>& vertices,
                const std::vector<std::uint32_t>& indices, std::vector<MeshEdge>* edges,
                std::vector<glm::vec3>* face_normals, std::vector<glm::vec3>* face_points) {
  const std::size_t faces = indices.size() / 3;
  face_normals->resize(faces);
  face_points->resize(faces);
  // Every face's three edges as (low, high, face), sorted: the faces of one
  // edge come together.
  struct Side {
    std::uint32_t a, b, face;
  };
  std::vector<Side> sides;
  sides.reserve(faces * 3);
  for (std::size_t f = 0; f < faces; ++f) {
    const std::uint32_t* v = &indices[3 * f];
    // The normal keeps its unnormalised length, and its direction follows the winding.
    const glm::vec3& p0 = vertices[v[0]].position;
    (*face_normals)[f] = glm::cross(vertices[v[1]].position - p0, vertices[v[2]].position - p0);
    (*face_points)[f] = p0;
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t a = v[k];
      const std::uint32_t b = v[(k + 1) % 3];
      // Ordering the ends makes neighbours agree: one face's 5 to 2 and another's 2 to 5 both
      // become (2, 5).
      sides.push_back({std::min(a, b), std::max(a, b), static_cast<std::uint32_t>(f)});
    }
  }
  // The face as last key fixes the order within an edge, which std::sort alone would leave open.
  std::sort(sides.begin(), sides.end(), [](const Side& x, const Side& y) {
    return x.a != y.a ? x.a < y.a : x.b != y.b ? x.b < y.b : x.face < y.face;
  });
  edges->clear();
  // Sides i up to j, j excluded, share one edge.
  for (std::size_t i = 0; i < sides.size();) {
    std::size_t j = i + 1;
    while (j < sides.size() && sides[j].a == sides[i].a && sides[j].b == sides[i].b) ++j;
    if (j == i + 1) {
      edges->push_back({sides[i].a, sides[i].b, sides[i].face, kNoFace});
    } else {
      // Faces 2, 5 and 9 on one edge give the pairs (2, 5) and (5, 9); two faces give a single
      // entry.
      for (std::size_t k = i; k + 1 < j; ++k) {
        edges->push_back({sides[i].a, sides[i].b, sides[k].face, sides[k + 1].face});
      }
    }
    i = j;
  }
}
