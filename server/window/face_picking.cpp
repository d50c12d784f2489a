// face_picking.cpp: the mesh's vertices projected once, each triangle
// tested against the pointer.

#include "server/window/face_picking.h"

#include <cmath>
#include <vector>

namespace {

struct Projected {
  glm::dvec2 pixel{0.0};
  double w = 0.0;
  bool usable = false;  // finite, in front of the eye, within the planes
};

double cross(glm::dvec2 a, glm::dvec2 b) { return a.x * b.y - a.y * b.x; }

}  // namespace

std::optional<FaceHit> pick_face(const SceneObject& mesh, const glm::dmat4& to_clip,
                                 int width, int height, glm::dvec2 pointer) {
  const PointList& points = mesh.points;
  std::vector<Projected> at(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    const PointSample& p = points[i];
    if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) continue;
    const glm::dvec4 clip = to_clip * glm::dvec4(p.x, p.y, p.z, 1.0);
    if (!(clip.w > 0.0)) continue;
    const glm::dvec3 ndc = glm::dvec3(clip) / clip.w;
    if (!(std::abs(ndc.z) <= 1.0)) continue;
    at[i] = {{(ndc.x + 1.0) / 2.0 * width, (1.0 - ndc.y) / 2.0 * height}, clip.w, true};
  }
  std::optional<FaceHit> best;
  std::size_t index = 0;
  for (const MeshFace& f : mesh.faces) {
    const std::size_t face = index++;
    // The scene holds only faces of vertices it had; checked again here.
    if (f.a >= at.size() || f.b >= at.size() || f.c >= at.size()) continue;
    const Projected& a = at[f.a];
    const Projected& b = at[f.b];
    const Projected& c = at[f.c];
    if (!a.usable || !b.usable || !c.usable) continue;
    const double area = cross(b.pixel - a.pixel, c.pixel - a.pixel);
    if (area == 0.0) continue;
    // Barycentric weights of the pointer, the same sign as the area inside.
    const double wa = cross(b.pixel - pointer, c.pixel - pointer) / area;
    const double wb = cross(c.pixel - pointer, a.pixel - pointer) / area;
    const double wc = 1.0 - wa - wb;
    if (wa < 0.0 || wb < 0.0 || wc < 0.0) continue;
    const double depth = 1.0 / (wa / a.w + wb / b.w + wc / c.w);
    if (best && depth >= best->depth) continue;
    FaceHit hit;
    hit.face = face;
    hit.vertices = {f.a, f.b, f.c};
    hit.depth = depth;
    double nearest = -1.0;
    for (std::uint32_t v : hit.vertices) {
      const double d = glm::length(at[v].pixel - pointer);
      if (nearest < 0.0 || d < nearest) {
        nearest = d;
        hit.nearest = v;
        hit.pixel = at[v].pixel;
      }
    }
    best = hit;
  }
  return best;
}
