// face_picking.h: which triangle of a mesh (kind 9) lies under the window's
// pointer, and its vertex nearest the pointer, for the pick of picking.h.
//
// The mesh's vertices are projected with the window's view; a triangle
// whose three vertices lie in front of the eye and inside the clip planes
// is under the pointer when the pointer's pixel centre lies within its
// outline on the screen; of those, the one nearest the eye at the pointer
// (depth interpolated as the rasteriser does, 1/w linear on the screen)
// is the hit. Its vertex nearest the pointer on the screen is named with it.
//
// Threads: a plain function of its arguments.

#ifndef QVX_SERVER_WINDOW_FACE_PICKING_H_
#define QVX_SERVER_WINDOW_FACE_PICKING_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include <glm/glm.hpp>

#include "server/scene/scene.h"

struct FaceHit {
  std::size_t face = 0;                  // among the mesh's, in the order received
  std::array<std::uint32_t, 3> vertices{};
  std::uint32_t nearest = 0;             // the vertex nearest the pointer
  glm::dvec2 pixel{0.0};                 // where that vertex lands
  double depth = 0.0;                    // clip w of the face at the pointer
};

// `to_clip`: projection times view; pixels from the top-left corner of a
// width x height picture.
std::optional<FaceHit> pick_face(const SceneObject& mesh, const glm::dmat4& to_clip,
                                 int width, int height, glm::dvec2 pointer);

#endif  // QVX_SERVER_WINDOW_FACE_PICKING_H_
