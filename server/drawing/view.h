// view.h: where the camera stands and what it sees: the camera record made
// into a view, with a documented fallback for every value that cannot be
// used, and the projection that the renderer and the tests share.
//
// The view is a perspective look-at from `eye` towards `target`
// (docs/server.md, "Camera"): a vertical field of view of
// kVerticalFieldOfViewDegrees, the horizontal one from the picture's shape,
// `near_distance` and `far_distance` as the clip planes, `vec_e` as up when
// it is usable. Each fallback taken is named in a note for the log.
//
// Threads: plain functions of their arguments.

#ifndef QVX_SERVER_DRAWING_VIEW_H_
#define QVX_SERVER_DRAWING_VIEW_H_

#include <optional>
#include <string>
#include <vector>

#include <glm/glm.hpp>

#include "scene_wire/scene_records.h"

inline constexpr double kVerticalFieldOfViewDegrees = 25.0;
// A near distance that cannot be used becomes this fraction of the
// eye-target distance; a far one this many eye-target distances past near.
inline constexpr double kFallbackNearFraction = 0.01;
inline constexpr double kFallbackFarDistances = 100.0;

struct View {
  glm::dvec3 eye{10.0, 10.0, 1000.0};
  glm::dvec3 target{10.0, 10.0, 0.0};
  glm::dvec3 up{0.0, 1.0, 0.0};  // unit, square to the view direction
  double near_distance = 900.0;
  double far_distance = 1100.0;
};

struct ViewChoice {
  View view;
  // One line per fallback taken, without the "camera: " the log adds.
  std::vector<std::string> notes;
};

// The view of a camera record; before any setCamera (nullopt), the camera
// record's defaults.
ViewChoice view_of_camera(const std::optional<CameraRecord>& camera);

// The default up for a view direction: +y, or +z when the direction lies
// within about 0.06 degrees of the y axis.
glm::dvec3 default_up(const glm::dvec3& direction);

// World to eye coordinates (looking down -z, +y up) and eye to clip
// coordinates for a picture of the given width / height.
glm::dmat4 view_matrix(const View& view);
glm::dmat4 projection_matrix(const View& view, double aspect);

// Pixels per unit of lateral offset at depth 1 in a picture `height`
// pixels tall.
double focal_pixels(int height);

// Where `point` lands in a width x height picture, in pixels from the
// top-left corner (x right, y down), or nothing when it is clipped: behind
// the near plane, beyond the far plane or outside the frame.
std::optional<glm::dvec2> project_to_pixel(const View& view,
                                           const glm::dvec3& point, int width,
                                           int height);

#endif  // QVX_SERVER_DRAWING_VIEW_H_
