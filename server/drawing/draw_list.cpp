// draw_list.cpp: the scene's objects as lines, markers and arrows.

#include "server/drawing/draw_list.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <memory>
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

// The points drawn of `count`: every k-th, and the last. How many, and
// the index of the n-th of them.
std::size_t drawn_count(std::size_t count, std::size_t k) {
  if (count == 0) return 0;
  const std::size_t every = (count + k - 1) / k;
  return (count - 1) % k == 0 ? every : every + 1;
}
std::size_t drawn_index(std::size_t n, std::size_t count, std::size_t k) {
  return std::min(n * k, count - 1);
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
// bounds would, and leave the rest without single-precision detail). One
// coordinate at a time, so that the work holds one number per point.
template <typename ForEachDrawn>
glm::dvec3 median_position(std::size_t points, const ForEachDrawn& for_each_drawn) {
  glm::dvec3 median(0.0);
  std::vector<float> v;
  v.reserve(points);
  for (int a = 0; a < 3; ++a) {
    v.clear();
    for_each_drawn([&](const PointSample& p) {
      if (finite(p)) v.push_back(a == 0 ? p.x : a == 1 ? p.y : p.z);
    });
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

Rgb object_colour(const ObjectSettings& settings) {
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

// An object as chosen for drawing: its look, its scalar's range and its
// arrows, still in world coordinates (double), so that the origin can be
// found before anything is made single precision. Which points are drawn
// follows from their count and the thinning (drawn_index()).
struct WorldArrow {
  glm::dvec3 base;
  glm::dvec3 vector;
  Rgba8 colour;
};
struct WorldObject {
  const SceneObject* object = nullptr;
  std::size_t index = 0;
  ObjectLook look;
  Rgb own;
  std::optional<ColourBar> range;
  std::size_t drawn = 0;  // points drawn
  std::vector<WorldArrow> arrows;

  Rgba8 colour(const PointSample& p) const {
    return rgba(point_colour(p, own, range ? &*range : nullptr));
  }
};

// Step 1: the object's look, its range, its arrows; the bounds grow by
// what is drawn.
WorldObject choose_points(const SceneObject& object, std::size_t index,
                          std::size_t thinning, DrawList* list,
                          Bounds* bounds) {
  WorldObject out;
  out.object = &object;
  out.index = index;
  out.look = look_of(object);
  out.own = object_colour(object.settings);
  const std::size_t count = object.points.size();
  out.drawn = drawn_count(count, thinning);
  if (out.look.scalar) {
    out.range = scalar_range(object);
    if (out.range) list->bars.push_back(*out.range);
  }
  const double arrow_scale = out.look.size > 0.0f ? out.look.size : 1.0;
  for (std::size_t n = 0; n < out.drawn; ++n) {
    const PointSample& p = object.points[drawn_index(n, count, thinning)];
    if (!finite(p)) continue;
    bounds->add(position(p));
    if (!out.look.arrows) continue;
    const glm::dvec3 vector =
        glm::dvec3(p.value_2, p.value_3, p.value_4) * arrow_scale;
    if (std::isfinite(vector.x) && std::isfinite(vector.y) &&
        std::isfinite(vector.z) && vector != glm::dvec3(0.0)) {
      out.arrows.push_back({position(p), vector, out.colour(p)});
      bounds->add(position(p) + vector);
    }
  }
  return out;
}

// Step 3: the object's markers and arrows relative to the origin, in
// single precision, and what its line is drawn from (LineSegments).
ObjectDraw make_primitives(const WorldObject& w, std::size_t thinning,
                           const glm::dvec3& origin) {
  auto local = [&origin](const glm::dvec3& p) { return glm::vec3(p - origin); };
  const PointList& points = w.object->points;
  const std::size_t count = points.size();
  ObjectDraw draw;
  draw.id = w.object->id();
  draw.index = w.index;
  draw.size = w.look.size;
  draw.marker_pixels = w.object->shape.marker_pixels;
  draw.drawn = w.drawn;
  draw.own = w.own;
  draw.range = w.range;
  if (w.look.line) draw.line = w.object;
  if (w.look.markers) {
    draw.markers.reserve(w.drawn);
    for (std::size_t n = 0; n < w.drawn; ++n) {
      const PointSample& p = points[drawn_index(n, count, thinning)];
      if (finite(p)) draw.markers.push_back({local(position(p)), w.colour(p)});
    }
  }
  draw.arrows.reserve(w.arrows.size());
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
  return make_draw_list(std::make_shared<const Scene>(scene), budget);
}

DrawList make_draw_list(std::shared_ptr<const Scene> shared,
                        std::size_t budget) {
  DrawList list;
  list.scene = std::move(shared);
  const Scene& scene = *list.scene;
  list.background = background_colour(scene);
  // A mesh's vertices are never thinned: only the other points count.
  std::size_t mesh_vertices = 0;
  for (const auto& [id, object] : scene.objects()) {
    if (object.kind() == kKindMesh) mesh_vertices += object.points.size();
  }
  list.thinning = thinning_for(scene.point_count() - mesh_vertices, budget);

  std::vector<WorldObject> world;
  Bounds bounds;
  std::size_t index = 0;
  for (const auto& [id, object] : scene.objects()) {
    const std::size_t this_index = index++;
    const std::int32_t kind = object.kind();
    if (kind == kKindMesh && !object.faces.empty()) {
      std::optional<std::pair<float, float>> range;
      list.meshes.push_back(mesh_draw(object, this_index, &range));
      if (range) list.bars.push_back({object.id(), range->first, range->second});
      for (const PointSample& p : object.points) bounds.add(position(p));
      continue;
    }
    if (kind == kKindLabel && label_drawn(object)) {
      list.labels.push_back(label_draw(object, this_index));
      const auto& at = object.shape.position;
      bounds.add({at[0], at[1], at[2]});
      continue;
    }
    if ((kind != kKindPolyline && kind != kKindPointObject) ||
        object.points.empty()) {
      continue;
    }
    world.push_back(
        choose_points(object, this_index, list.thinning, &list, &bounds));
    list.points += world.back().drawn;
  }

  // Step 2: the bounds and the origin.
  if (bounds.any()) {
    list.bounds_low = bounds.low();
    list.bounds_high = bounds.high();
    list.origin = median_position(list.points + mesh_vertices, [&](const auto& visit) {
      for (const WorldObject& w : world) {
        const PointList& points = w.object->points;
        for (std::size_t n = 0; n < w.drawn; ++n) {
          visit(points[drawn_index(n, points.size(), list.thinning)]);
        }
      }
      for (const MeshDraw& m : list.meshes) {
        for (const PointSample& p : m.mesh->points) visit(p);
      }
    });
  }
  for (LabelDraw& l : list.labels) {
    const auto& at = list.scene->find_object(l.id)->shape.position;
    l.position = glm::vec3(glm::dvec3(at[0], at[1], at[2]) - list.origin);
  }

  list.objects.reserve(world.size());
  for (const WorldObject& w : world) {
    list.objects.push_back(make_primitives(w, list.thinning, list.origin));
    ObjectDraw& draw = list.objects.back();
    if (draw.line == nullptr) continue;
    // Counted once, by the walk that draws them.
    Segment some[256];
    LineSegments segments(list, draw);
    for (std::size_t n; (n = segments.next(some, std::size(some))) != 0;) {
      draw.segments += n;
    }
  }
  return list;
}

LineSegments::LineSegments(const DrawList& list, const ObjectDraw& object)
    : object_(object),
      origin_(list.origin),
      thinning_(list.thinning),
      dot_(object.line != nullptr && object.drawn == 1) {}

const PointSample& LineSegments::point(std::size_t n) const {
  const PointList& points = object_.line->points;
  return points[drawn_index(n, points.size(), thinning_)];
}

glm::vec3 LineSegments::local(const PointSample& p) const {
  return glm::vec3(position(p) - origin_);
}

Rgba8 LineSegments::colour(const PointSample& p) const {
  return rgba(point_colour(p, object_.own,
                           object_.range ? &*object_.range : nullptr));
}

// Each point's position and colour are made once: a segment's second
// point is the next one's first.
std::size_t LineSegments::next(Segment* out, std::size_t max) {
  if (object_.line == nullptr) return 0;
  std::size_t made = 0;
  if (dot_ && max > 0) {
    dot_ = false;
    const PointSample& p = object_.line->points[0];
    if (finite(p)) {
      const glm::vec3 at = local(p);
      const Rgba8 c = colour(p);
      out[made++] = {at, at, c, c};
    }
  }
  while (made < max && n_ + 1 < object_.drawn) {
    const PointSample& p = point(n_);
    const PointSample& q = point(n_ + 1);
    const bool chained = made_;
    made_ = false;
    ++n_;
    if (!finite(p) || !finite(q)) continue;
    const glm::vec3 a = chained ? made_at_ : local(p);
    const Rgba8 colour_a = chained ? made_colour_ : colour(p);
    made_at_ = local(q);
    made_colour_ = colour(q);
    made_ = true;
    out[made++] = {a, made_at_, colour_a, made_colour_};
  }
  return made;
}
