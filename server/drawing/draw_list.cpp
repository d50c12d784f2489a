// draw_list.cpp: the scene's objects as segments, markers and arrows.

#include "server/drawing/draw_list.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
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

namespace {

// What an object's settings ask for: which primitives, how its values are
// read, its size. The step before any point is looked at.
struct ObjectLook {
  bool line = false;
  bool markers = false;
  bool arrows = false;
  bool scalar = false;  // value_1 through the colour map
  float size = 0.0f;    // scene units; 0 draws the minima
};

ObjectLook look_of(const SceneObject& object) {
  ObjectLook look;
  std::uint8_t style = kDrawMarkers;
  std::uint8_t values = 0;
  if (object.kind() == kKindPolyline) {
    style = object.option_a & (kDrawLine | kDrawMarkers | kDrawArrows);
    values = object.option_b;
    if (values != kValuesVector) {
      style = static_cast<std::uint8_t>(style & ~kDrawArrows);
    }
    if (style == 0) style = kDrawLine;
    if (std::isfinite(object.scalar_c) && object.scalar_c > 0.0f) {
      look.size = object.scalar_c;
    }
  }
  look.line = (style & kDrawLine) != 0;
  look.markers = (style & kDrawMarkers) != 0;
  look.arrows = (style & kDrawArrows) != 0;
  look.scalar = values == kValuesScalar;
  return look;
}

// The scalar's range over the whole object, so that thinning does not
// change the colours; nothing when no value_1 is finite.
std::optional<ColourBar> scalar_range(const SceneObject& object) {
  bool any = false;
  float low = 0.0f;
  float high = 0.0f;
  for (const PointSample& p : object.points) {
    if (!std::isfinite(p.value_1)) continue;
    low = any ? std::min(low, p.value_1) : p.value_1;
    high = any ? std::max(high, p.value_1) : p.value_1;
    any = true;
  }
  if (!any) return std::nullopt;
  return ColourBar{object.id(), low, high};
}

Rgb point_colour(const PointSample& p, Rgb own, const ColourBar* range) {
  if (range == nullptr || !std::isfinite(p.value_1)) return own;
  return colour_map(range->high > range->low
                        ? (p.value_1 - range->low) / (range->high - range->low)
                        : 0.5f);
}

// An object as chosen for drawing, still in world coordinates (double), so
// that the origin can be found before anything is made single precision.
struct WorldArrow {
  glm::dvec3 base;
  glm::dvec3 vector;
  Rgba8 colour;
};
struct WorldObject {
  const SceneObject* object = nullptr;
  std::size_t index = 0;
  ObjectLook look;
  std::vector<std::size_t> indices;  // of the points drawn
  std::vector<Rgba8> colours;        // per drawn index
  std::vector<WorldArrow> arrows;
};

// Step 1: which points of the object are drawn, their colours, its arrows;
// the bounds grow by what is drawn.
WorldObject choose_points(const SceneObject& object, std::size_t index,
                          std::size_t thinning, DrawList* list,
                          Bounds* bounds) {
  WorldObject out;
  out.object = &object;
  out.index = index;
  out.look = look_of(object);
  out.indices = drawn_indices(object.points.size(), thinning);
  std::optional<ColourBar> range;
  if (out.look.scalar) {
    range = scalar_range(object);
    if (range) list->bars.push_back(*range);
  }
  const Rgb own = object_colour(object.settings);
  const double arrow_scale = out.look.size > 0.0f ? out.look.size : 1.0;
  out.colours.reserve(out.indices.size());
  for (std::size_t i : out.indices) {
    const PointSample& p = object.points[i];
    const Rgba8 colour = rgba(point_colour(p, own, range ? &*range : nullptr));
    out.colours.push_back(colour);
    if (!finite(p)) continue;
    bounds->add(position(p));
    if (!out.look.arrows) continue;
    const glm::dvec3 vector =
        glm::dvec3(p.value_2, p.value_3, p.value_4) * arrow_scale;
    if (std::isfinite(vector.x) && std::isfinite(vector.y) &&
        std::isfinite(vector.z) && vector != glm::dvec3(0.0)) {
      out.arrows.push_back({position(p), vector, colour});
      bounds->add(position(p) + vector);
    }
  }
  return out;
}

// Step 3: the object's primitives relative to the origin, in single
// precision. A line joins consecutive drawn points that are both finite.
ObjectDraw make_primitives(const WorldObject& w, const glm::dvec3& origin) {
  auto local = [&origin](const glm::dvec3& p) { return glm::vec3(p - origin); };
  const PointList& points = w.object->points;
  ObjectDraw draw;
  draw.id = w.object->id();
  draw.index = w.index;
  draw.size = w.look.size;
  for (std::size_t n = 0; n < w.indices.size(); ++n) {
    const PointSample& p = points[w.indices[n]];
    if (!finite(p)) continue;
    if (w.look.markers) {
      draw.markers.push_back({local(position(p)), w.colours[n]});
    }
    if (w.look.line && n + 1 < w.indices.size()) {
      const PointSample& q = points[w.indices[n + 1]];
      if (finite(q)) {
        draw.segments.push_back({local(position(p)), local(position(q)),
                                 w.colours[n], w.colours[n + 1]});
      }
    }
  }
  if (w.look.line && w.indices.size() == 1 && finite(points[0])) {
    // A polyline of one point is a dot: a segment of no length.
    const glm::vec3 at = local(position(points[0]));
    draw.segments.push_back({at, at, w.colours[0], w.colours[0]});
  }
  for (const WorldArrow& a : w.arrows) {
    draw.arrows.push_back({local(a.base), glm::vec3(a.vector), a.colour});
  }
  return draw;
}

}  // namespace

std::size_t thinning_for(std::size_t points, std::size_t budget) {
  if (budget == 0) budget = 1;
  return points > budget ? (points + budget - 1) / budget : 1;
}

DrawList make_draw_list(const Scene& scene, std::size_t budget) {
  DrawList list;
  list.background = background_colour(scene);
  list.thinning = thinning_for(scene.point_count(), budget);

  std::vector<WorldObject> world;
  Bounds bounds;
  std::size_t index = 0;
  for (const auto& [id, object] : scene.objects()) {
    const std::size_t this_index = index++;
    const std::int32_t kind = object.kind();
    if ((kind != kKindPolyline && kind != kKindPointObject) ||
        object.points.empty()) {
      continue;
    }
    world.push_back(
        choose_points(object, this_index, list.thinning, &list, &bounds));
    list.points += world.back().indices.size();
  }

  // Step 2: the bounds and the origin.
  if (bounds.any()) {
    list.bounds_low = bounds.low();
    list.bounds_high = bounds.high();
    std::vector<std::pair<std::int32_t, const std::vector<std::size_t>*>> drawn;
    for (const WorldObject& w : world) drawn.emplace_back(w.object->id(), &w.indices);
    list.origin = median_position(scene, drawn);
  }

  for (const WorldObject& w : world) {
    list.objects.push_back(make_primitives(w, list.origin));
  }
  return list;
}
