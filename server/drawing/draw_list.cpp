// draw_list.cpp: the scene's objects as segments, markers and arrows.

#include "server/drawing/draw_list.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

namespace {

bool finite(const PointSample& p) {
  return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
}

Rgba8 rgba(Rgb c) { return {c.r, c.g, c.b, 255}; }

std::uint8_t mix(std::uint8_t a, std::uint8_t b, float t) {
  return static_cast<std::uint8_t>(std::lround(a + (b - a) * t));
}

Rgb mix(Rgb a, Rgb b, float t) {
  return {mix(a.r, b.r, t), mix(a.g, b.g, t), mix(a.b, b.b, t)};
}

std::uint8_t percent(std::int32_t value) {
  const std::int32_t clamped = std::clamp(value, 0, 100);
  return static_cast<std::uint8_t>((clamped * 255 + 50) / 100);
}

// The indices of the points drawn: every k-th, and the last.
std::vector<std::size_t> drawn_indices(std::size_t count, std::size_t k) {
  std::vector<std::size_t> indices;
  for (std::size_t i = 0; i < count; i += k) indices.push_back(i);
  if (count > 0 && indices.back() != count - 1) indices.push_back(count - 1);
  return indices;
}

class Bounds {
 public:
  void add(const glm::dvec3& p) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) {
      return;
    }
    low_ = any_ ? glm::min(low_, p) : p;
    high_ = any_ ? glm::max(high_, p) : p;
    any_ = true;
  }
  bool any() const { return any_; }
  const glm::dvec3& low() const { return low_; }
  const glm::dvec3& high() const { return high_; }

 private:
  bool any_ = false;
  glm::dvec3 low_{0.0};
  glm::dvec3 high_{0.0};
};

glm::dvec3 position(const PointSample& p) { return {p.x, p.y, p.z}; }

// The median of each coordinate over the drawn points: where most of the
// scene is, which one far-away point does not move (the middle of the
// bounds would, and leave the rest without single-precision detail).
glm::dvec3 median_position(
    const Scene& scene,
    const std::vector<std::pair<std::int32_t, const std::vector<std::size_t>*>>&
        drawn) {
  std::vector<double> axis[3];
  for (const auto& [id, indices] : drawn) {
    const SceneObject& object = *scene.find_object(id);
    for (std::size_t i : *indices) {
      const PointSample& p = object.points[i];
      if (!finite(p)) continue;
      axis[0].push_back(p.x);
      axis[1].push_back(p.y);
      axis[2].push_back(p.z);
    }
  }
  glm::dvec3 median(0.0);
  for (int a = 0; a < 3; ++a) {
    std::vector<double>& v = axis[a];
    if (v.empty()) continue;
    const auto middle = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), middle, v.end());
    median[a] = *middle;
  }
  return median;
}

}  // namespace

Rgb colour_map(float t) {
  if (std::isnan(t)) return kColourMapMiddle;
  t = std::clamp(t, 0.0f, 1.0f);
  return t < 0.5f ? mix(kColourMapLow, kColourMapMiddle, t * 2.0f)
                  : mix(kColourMapMiddle, kColourMapHigh, t * 2.0f - 1.0f);
}

Rgb object_colour(const RecordHeader& settings) {
  return {percent(settings.colour[0]), percent(settings.colour[1]),
          percent(settings.colour[2])};
}

Rgb background_colour(const Scene& scene) {
  if (!scene.background()) return kDefaultBackground;
  const auto& values = *scene.background();
  return {values[0], values[1], values[2]};
}

DrawList make_draw_list(const Scene& scene) {
  DrawList list;
  list.background = background_colour(scene);
  const std::size_t total = scene.point_count();
  list.thinning =
      total > kDrawBudgetPoints
          ? (total + kDrawBudgetPoints - 1) / kDrawBudgetPoints
          : 1;

  // First in world coordinates (double), to find the origin.
  struct WorldArrow {
    glm::dvec3 base;
    glm::dvec3 vector;
    Rgba8 colour;
  };
  struct WorldObject {
    std::int32_t id;
    std::size_t index;
    float size;
    std::vector<std::size_t> indices;
    std::vector<Rgba8> colours;  // per drawn index
    bool line;
    bool markers;
    std::vector<WorldArrow> arrows;
  };
  std::vector<WorldObject> world;
  Bounds bounds;

  std::size_t index = 0;
  for (const auto& [id, object] : scene.objects()) {
    const std::int32_t kind = object.kind();
    if ((kind != kKindPolyline && kind != kKindPointObject) ||
        object.points.empty()) {
      ++index;
      continue;
    }
    WorldObject out;
    out.id = id;
    out.index = index++;
    out.indices = drawn_indices(object.points.size(), list.thinning);
    const Rgb own = object_colour(object.settings);
    std::uint8_t style = kDrawMarkers;
    std::uint8_t values = 0;
    out.size = 0.0f;
    if (kind == kKindPolyline) {
      style = object.option_a & (kDrawLine | kDrawMarkers | kDrawArrows);
      values = object.option_b;
      if (values != kValuesVector) style = static_cast<std::uint8_t>(style & ~kDrawArrows);
      if (style == 0) style = kDrawLine;
      if (std::isfinite(object.scalar_c) && object.scalar_c > 0.0f) {
        out.size = object.scalar_c;
      }
    }
    out.line = (style & kDrawLine) != 0;
    out.markers = (style & kDrawMarkers) != 0;

    // The scalar's range over the whole object, so that thinning does not
    // change the colours.
    float low = 0.0f;
    float high = 0.0f;
    bool scalar = values == kValuesScalar;
    if (scalar) {
      bool any = false;
      for (const PointSample& p : object.points) {
        if (!std::isfinite(p.value_1)) continue;
        low = any ? std::min(low, p.value_1) : p.value_1;
        high = any ? std::max(high, p.value_1) : p.value_1;
        any = true;
      }
      scalar = any;
      if (any) list.bars.push_back({id, low, high});
    }
    for (std::size_t i : out.indices) {
      const PointSample& p = object.points[i];
      Rgb colour = own;
      if (scalar && std::isfinite(p.value_1)) {
        colour = colour_map(high > low ? (p.value_1 - low) / (high - low)
                                       : 0.5f);
      }
      out.colours.push_back(rgba(colour));
      if (!finite(p)) continue;
      bounds.add(position(p));
      if ((style & kDrawArrows) != 0) {
        const double scale = out.size > 0.0f ? out.size : 1.0;
        const glm::dvec3 vector =
            glm::dvec3(p.value_2, p.value_3, p.value_4) * scale;
        if (std::isfinite(vector.x) && std::isfinite(vector.y) &&
            std::isfinite(vector.z) && vector != glm::dvec3(0.0)) {
          out.arrows.push_back({position(p), vector, rgba(colour)});
          bounds.add(position(p) + vector);
        }
      }
    }
    world.push_back(std::move(out));
  }

  if (bounds.any()) {
    list.bounds_low = bounds.low();
    list.bounds_high = bounds.high();
    std::vector<std::pair<std::int32_t, const std::vector<std::size_t>*>> drawn;
    for (const WorldObject& w : world) drawn.emplace_back(w.id, &w.indices);
    list.origin = median_position(scene, drawn);
  }
  auto local = [&list](const glm::dvec3& p) {
    return glm::vec3(p - list.origin);
  };

  for (const WorldObject& w : world) {
    const SceneObject& object = *scene.find_object(w.id);
    ObjectDraw draw;
    draw.id = w.id;
    draw.index = w.index;
    draw.size = w.size;
    for (std::size_t n = 0; n < w.indices.size(); ++n) {
      const PointSample& p = object.points[w.indices[n]];
      if (!finite(p)) continue;
      if (w.markers) draw.markers.push_back({local(position(p)), w.colours[n]});
      if (w.line && n + 1 < w.indices.size()) {
        const PointSample& q = object.points[w.indices[n + 1]];
        if (finite(q)) {
          draw.segments.push_back({local(position(p)), local(position(q)),
                                   w.colours[n], w.colours[n + 1]});
        }
      }
    }
    if (w.line && w.indices.size() == 1 && finite(object.points[0])) {
      // A polyline of one point is a dot: a segment of no length.
      const glm::vec3 at = local(position(object.points[0]));
      draw.segments.push_back({at, at, w.colours[0], w.colours[0]});
    }
    for (const WorldArrow& a : w.arrows) {
      draw.arrows.push_back({local(a.base), glm::vec3(a.vector), a.colour});
    }
    list.objects.push_back(std::move(draw));
  }
  return list;
}
