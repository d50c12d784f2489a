// picking.h: which point of the scene lies under the window's pointer, for
// the window's label and its log line on a click (window_presenter.h).
//
// Every point of the scene's objects that are shown is projected with the
// window's view, on the CPU (drawing is on the GPU and keeps no points of
// its own); the nearest to the pointer within `reach` pixels is the pick.
// Points that are not finite, or clipped (behind the near plane, past the
// far one, outside the picture), are not drawn and cannot be picked;
// points that a large scene's drawing thins out can. Where several lie
// equally near (the demonstration's polylines share their positions), the
// one nearer the eye wins, then the one drawn last (the higher id), as the
// picture shows it. A mesh's triangle under the pointer (at any distance
// from its vertices) is picked as its face and its vertex nearest the
// pointer, unless a point lies nearer the eye than the face does there.
//
// Threads: a plain function of its arguments; the window calls it on the
// drawing thread, never on the serving one.

#ifndef QVX_SERVER_WINDOW_PICKING_H_
#define QVX_SERVER_WINDOW_PICKING_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include <glm/glm.hpp>

#include "server/drawing/view.h"
#include "server/scene/scene.h"

// How far from a point the pointer may be for the point to be picked.
inline constexpr double kPickReachPixels = 6.0;

struct PointPick {
  ObjectKey id = 0;
  std::int32_t kind = 0;
  std::size_t index = 0;  // among the object's points, in the order received
  PointSample point{};
  glm::dvec2 pixel{0.0};  // where it lands, from the top-left corner
  // A mesh's triangle under the pointer (face_picking.h): its index and
  // vertices; `index` is then its vertex nearest the pointer.
  std::optional<std::size_t> face;
  std::array<std::uint32_t, 3> face_vertices{};
  std::string title;      // an owned object's name and program; "" by id
};

// The point nearest to `pointer` (pixels from the top-left corner of a
// width x height picture) within `reach`, among the objects not in
// `hidden`; nothing when none is that near.
std::optional<PointPick> pick_point(const Scene& scene,
                                    const std::set<ObjectKey>& hidden,
                                    const View& view, int width, int height,
                                    glm::dvec2 pointer,
                                    double reach = kPickReachPixels);

// "object 3, point 0 at (0, 10, 0), values 6, 0, 0, 0": the log line's
// words ("object 'coast' of demo.py 1234, point 0 ..." for an owned one). Kind 7 carries value_1 only, and says so: "value 6". A face:
// "object 1, face 12 (vertices 3, 4, 9), nearest vertex 4 at (1, 2, 0),
// values ...".
std::string pick_text(const PointPick& pick);

#endif  // QVX_SERVER_WINDOW_PICKING_H_
