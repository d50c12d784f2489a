// picking.cpp: the projection of every shown point and the nearest one.

#include "server/window/picking.h"

#include <charconv>
#include <cmath>
#include <iterator>

#include "server/window/face_picking.h"

namespace {

std::string number(float value) {
  char text[32];
  const auto result = std::to_chars(std::begin(text), std::end(text), value);
  return std::string(text, result.ptr);
}

}  // namespace

std::optional<PointPick> pick_point(const Scene& scene,
                                    const std::set<ObjectKey>& hidden,
                                    const View& view, int width, int height,
                                    glm::dvec2 pointer, double reach) {
  if (width <= 0 || height <= 0) return std::nullopt;
  // project_to_pixel's projection, its matrices made once for all points.
  const glm::dmat4 to_clip =
      projection_matrix(view, static_cast<double>(width) / height) *
      view_matrix(view);
  std::optional<PointPick> best;
  double best_distance = 0.0;
  double best_depth = 0.0;
  for (const auto& [id, object] : scene.objects()) {
    if (hidden.count(id) != 0) continue;
    for (std::size_t i = 0; i < object.points.size(); ++i) {
      const PointSample& p = object.points[i];
      if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) {
        continue;
      }
      const glm::dvec4 clip = to_clip * glm::dvec4(p.x, p.y, p.z, 1.0);
      if (!(clip.w > 0.0)) continue;
      const glm::dvec3 ndc = glm::dvec3(clip) / clip.w;
      if (!(std::abs(ndc.x) <= 1.0 && std::abs(ndc.y) <= 1.0 &&
            std::abs(ndc.z) <= 1.0)) {
        continue;
      }
      const glm::dvec2 pixel((ndc.x + 1.0) / 2.0 * width,
                             (1.0 - ndc.y) / 2.0 * height);
      const double distance = glm::length(pixel - pointer);
      if (!(distance <= reach)) continue;
      // Objects come in id order: at equal distance and depth the later
      // one, drawn over the earlier, wins.
      if (best && (distance > best_distance ||
                   (distance == best_distance && clip.w > best_depth))) {
        continue;
      }
      best = PointPick{id, object.kind(), i, p, pixel, std::nullopt, {},
                       object.owned ? object.title() : ""};
      best_distance = distance;
      best_depth = clip.w;
    }
  }
  // Faces hide the points behind them: a triangle under the pointer wins
  // over a point that lies no nearer the eye (a mesh's own vertex at the
  // face's depth included).
  std::optional<FaceHit> face_best;
  ObjectKey face_id = 0;
  for (const auto& [id, object] : scene.objects()) {
    if (object.kind() != kKindMesh || hidden.count(id) != 0) continue;
    const std::optional<FaceHit> hit = pick_face(object, to_clip, width, height, pointer);
    if (hit && (!face_best || hit->depth <= face_best->depth)) {
      face_best = hit;
      face_id = id;
    }
  }
  if (face_best && (!best || face_best->depth <= best_depth * (1.0 + 1e-6) ||
                    best->id == face_id)) {
    const SceneObject* mesh = scene.find_object(face_id);
    return PointPick{face_id, kKindMesh, face_best->nearest, mesh->points[face_best->nearest],
                     face_best->pixel, face_best->face, face_best->vertices, ""};
  }
  return best;
}

std::string pick_text(const PointPick& pick) {
  const PointSample& p = pick.point;
  std::string what = ", point ";
  if (pick.face) {
    what = ", face " + std::to_string(*pick.face) + " (vertices " +
           std::to_string(pick.face_vertices[0]) + ", " + std::to_string(pick.face_vertices[1]) +
           ", " + std::to_string(pick.face_vertices[2]) + "), nearest vertex ";
  }
  std::string text = "object " + (pick.title.empty() ? std::to_string(pick.id) : pick.title) + what +
                     std::to_string(pick.index) + " at (" + number(p.x) +
                     ", " + number(p.y) + ", " + number(p.z) + "), ";
  if (pick.kind == kKindPointObject) return text + "value " + number(p.value_1);
  return text + "values " + number(p.value_1) + ", " + number(p.value_2) +
         ", " + number(p.value_3) + ", " + number(p.value_4);
}
