// view_control.cpp: rotations, scales and shifts of the view.

#include "server/window/view_control.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <glm/gtc/matrix_transform.hpp>

namespace {

glm::dvec3 rotated(const glm::dvec3& v, const glm::dvec3& axis, double angle) {
  return glm::dvec3(glm::rotate(glm::dmat4(1.0), angle, axis) *
                    glm::dvec4(v, 0.0));
}

double half_fov() {
  return kVerticalFieldOfViewDegrees / 2.0 * std::numbers::pi / 180.0;
}

}  // namespace

View orbit(const View& view, int dx, int dy) {
  View out = view;
  const glm::dvec3 offset = view.eye - view.target;
  const glm::dvec3 forward = glm::normalize(-offset);
  const glm::dvec3 right = glm::normalize(glm::cross(forward, view.up));
  const double yaw = -dx * kTurnPerPixel;
  const double pitch = -dy * kTurnPerPixel;
  glm::dvec3 new_offset = rotated(offset, view.up, yaw);
  glm::dvec3 new_right = rotated(right, view.up, yaw);
  new_offset = rotated(new_offset, new_right, pitch);
  glm::dvec3 new_up = rotated(view.up, new_right, pitch);
  out.eye = view.target + new_offset;
  // Square again, against rounding over many drags.
  const glm::dvec3 new_forward = glm::normalize(-new_offset);
  new_up = glm::normalize(new_up - glm::dot(new_up, new_forward) * new_forward);
  out.up = new_up;
  return out;
}

View zoom(const View& view, float notches) {
  View out = view;
  const double factor = std::pow(kZoomPerNotch, static_cast<double>(notches));
  const double distance = glm::length(view.eye - view.target);
  out.eye = view.target + (view.eye - view.target) * factor;
  // Near and far keep their places relative to the target.
  const double new_distance = distance * factor;
  out.near_distance =
      std::max(view.near_distance - (distance - new_distance),
               new_distance * kFallbackNearFraction);
  out.far_distance = std::max(view.far_distance - (distance - new_distance),
                              out.near_distance * 1.001);
  return out;
}

View pan(const View& view, int dx, int dy, int height) {
  View out = view;
  const glm::dvec3 forward = glm::normalize(view.target - view.eye);
  const glm::dvec3 right = glm::normalize(glm::cross(forward, view.up));
  const double distance = glm::length(view.target - view.eye);
  const double per_pixel = 2.0 * distance * std::tan(half_fov()) / height;
  const glm::dvec3 shift =
      (static_cast<double>(-dx) * right + static_cast<double>(dy) * view.up) *
      per_pixel;
  out.eye += shift;
  out.target += shift;
  return out;
}

View frame(const View& view, const glm::dvec3& low, const glm::dvec3& high,
           double aspect) {
  if (low.x > high.x) return view;
  View out = view;
  const glm::dvec3 centre = (low + high) * 0.5;
  const double radius = std::max(glm::length(high - low) * 0.5, 1e-9);
  // The narrower of the two fields of view decides.
  const double half_across = std::atan(std::tan(half_fov()) * aspect);
  const double half = std::min(half_fov(), half_across);
  const double distance = radius / std::sin(half);
  const glm::dvec3 forward = glm::normalize(view.target - view.eye);
  out.target = centre;
  out.eye = centre - forward * distance;
  out.near_distance = std::max(distance - radius * 1.05, distance * 1e-3);
  out.far_distance = distance + radius * 1.05;
  return out;
}

View with_scene_between_planes(const View& view, const glm::dvec3& low,
                               const glm::dvec3& high) {
  if (low.x > high.x) return view;
  View out = view;
  const glm::dvec3 centre = (low + high) * 0.5;
  const double radius = glm::length(high - low) * 0.5 * 1.05;
  const double distance = glm::length(centre - view.eye);
  const double eye_target = glm::length(view.target - view.eye);
  out.near_distance = std::min(
      view.near_distance,
      std::max(distance - radius, eye_target * kFallbackNearFraction));
  out.far_distance = std::max(view.far_distance, distance + radius);
  return out;
}

FrameForm frame_form(std::chrono::steady_clock::duration since_move) {
  return since_move < kViewSettle ? FrameForm::kLight : FrameForm::kFull;
}

bool full_frame_due(FrameForm shown,
                    std::chrono::steady_clock::duration since_move) {
  return shown == FrameForm::kLight && since_move >= kViewSettle;
}

DrawAids aids_after_key(const DrawAids& aids, char key) {
  DrawAids out = aids;
  if (key == 'G') out.grid = !out.grid;
  if (key == 'D') out.depth_cue = !out.depth_cue;
  return out;
}
