// view.cpp: the camera's fallbacks and the projection.

#include "server/drawing/view.h"

#include <cmath>
#include <numbers>
#include <sstream>

#include <glm/gtc/matrix_transform.hpp>

namespace {

// Below this sine of the angle between two directions they count as
// parallel: the cross product gives no usable sideways direction.
constexpr double kParallelSine = 1e-3;

bool finite(const glm::dvec3& v) {
  return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// hypot, not sqrt of the dot product: a client's 1e200 must not overflow.
double length_of(const glm::dvec3& v) { return std::hypot(v.x, v.y, v.z); }

glm::dvec3 vec(const double (&v)[3]) { return {v[0], v[1], v[2]}; }

std::string text(const glm::dvec3& v) {
  std::ostringstream out;
  out << v.x << "," << v.y << "," << v.z;
  return out.str();
}

std::string text(double d) {
  std::ostringstream out;
  out << d;
  return out.str();
}

// The part of `up` square to the unit `forward`, as a unit vector, or
// nothing when the two are (nearly) parallel.
std::optional<glm::dvec3> square_up(const glm::dvec3& forward,
                                    const glm::dvec3& up) {
  const double up_length = length_of(up);
  if (!(up_length > 0.0) || !std::isfinite(up_length)) return std::nullopt;
  const glm::dvec3 unit = up / up_length;
  const glm::dvec3 side = glm::cross(forward, unit);
  const double sine = length_of(side);
  if (sine < kParallelSine) return std::nullopt;
  return glm::cross(side / sine, forward);
}

}  // namespace

glm::dvec3 default_up(const glm::dvec3& direction) {
  const glm::dvec3 forward = direction / length_of(direction);
  if (auto up = square_up(forward, {0.0, 1.0, 0.0})) return *up;
  return *square_up(forward, {0.0, 0.0, 1.0});
}

ViewChoice view_of_camera(const std::optional<CameraRecord>& camera) {
  ViewChoice choice;
  View& view = choice.view;
  const View defaults;
  if (!camera) {
    view.up = default_up(view.target - view.eye);
    return choice;
  }
  const glm::dvec3 eye = vec(camera->eye);
  const glm::dvec3 target = vec(camera->target);
  const double distance = length_of(target - eye);
  if (!finite(eye) || !finite(target) || !(distance > 0.0) ||
      !std::isfinite(distance)) {
    choice.notes.push_back(
        "eye " + text(eye) + " and target " + text(target) +
        " give no view direction; the default camera stands in (eye " +
        text(defaults.eye) + ", target " + text(defaults.target) + ", near " +
        text(defaults.near_distance) + ", far " + text(defaults.far_distance) +
        ")");
    view.up = default_up(view.target - view.eye);
    return choice;
  }
  view.eye = eye;
  view.target = target;
  // Division, not multiplication by the inverse: the inverse of a distance
  // of 1e-310 is infinite.
  const glm::dvec3 forward = (target - eye) / distance;

  const glm::dvec3 vec_e = vec(camera->vec_e);
  const bool vec_e_zero = vec_e == glm::dvec3(0.0);
  std::optional<glm::dvec3> up;
  if (!vec_e_zero) {
    up = finite(vec_e) ? square_up(forward, vec_e) : std::nullopt;
    if (!up) {
      choice.notes.push_back("vec_e " + text(vec_e) +
                             " cannot be up (not finite, or along the view); "
                             "the default up stands in");
    }
  }
  view.up = up ? *up : default_up(forward);

  double near_distance = camera->near_distance;
  if (!std::isfinite(near_distance) || !(near_distance > 0.0)) {
    near_distance = distance * kFallbackNearFraction;
    choice.notes.push_back("near " + text(camera->near_distance) +
                           " is not a positive distance; near " +
                           text(near_distance) + " (" +
                           text(kFallbackNearFraction) +
                           " of the eye-target distance) stands in");
  }
  double far_distance = camera->far_distance;
  if (!std::isfinite(far_distance) || !(far_distance > near_distance)) {
    far_distance = near_distance + distance * kFallbackFarDistances;
    choice.notes.push_back("far " + text(camera->far_distance) +
                           " is not beyond near " + text(near_distance) +
                           "; far " + text(far_distance) + " stands in");
  }
  view.near_distance = near_distance;
  view.far_distance = far_distance;
  return choice;
}

glm::dmat4 view_matrix(const View& view) {
  // glm::lookAt normalises through an inverse square root, which a
  // subnormal eye-target distance turns infinite; divide by the length.
  const glm::dvec3 d = view.target - view.eye;
  const glm::dvec3 f = d / length_of(d);
  const glm::dvec3 s = glm::normalize(glm::cross(f, view.up));
  const glm::dvec3 u = glm::cross(s, f);
  glm::dmat4 m(1.0);
  m[0][0] = s.x;
  m[1][0] = s.y;
  m[2][0] = s.z;
  m[0][1] = u.x;
  m[1][1] = u.y;
  m[2][1] = u.z;
  m[0][2] = -f.x;
  m[1][2] = -f.y;
  m[2][2] = -f.z;
  m[3][0] = -glm::dot(s, view.eye);
  m[3][1] = -glm::dot(u, view.eye);
  m[3][2] = glm::dot(f, view.eye);
  return m;
}

glm::dmat4 projection_matrix(const View& view, double aspect) {
  return glm::perspective(
      kVerticalFieldOfViewDegrees * std::numbers::pi / 180.0, aspect,
      view.near_distance, view.far_distance);
}

double focal_pixels(int height) {
  return (height / 2.0) /
         std::tan(kVerticalFieldOfViewDegrees / 2.0 * std::numbers::pi / 180.0);
}

std::optional<glm::dvec2> project_to_pixel(const View& view,
                                           const glm::dvec3& point, int width,
                                           int height) {
  const glm::dvec4 clip =
      projection_matrix(view, static_cast<double>(width) / height) *
      view_matrix(view) * glm::dvec4(point, 1.0);
  if (!(clip.w > 0.0)) return std::nullopt;
  const glm::dvec3 ndc = glm::dvec3(clip) / clip.w;
  if (!(std::abs(ndc.x) <= 1.0 && std::abs(ndc.y) <= 1.0 &&
        std::abs(ndc.z) <= 1.0)) {
    return std::nullopt;
  }
  return glm::dvec2((ndc.x + 1.0) / 2.0 * width, (1.0 - ndc.y) / 2.0 * height);
}
