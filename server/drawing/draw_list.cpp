// draw_list.cpp: the scene's objects as lines, markers and arrows.

#include "server/drawing/draw_list.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "server/drawing/overlay_text.h"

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

namespace {

// Ten evenly spaced stops of each published map, linear between them.
constexpr Rgb kViridis[10] = {{68, 1, 84},    {72, 40, 120},  {62, 73, 137},
                              {49, 104, 142}, {38, 130, 142}, {31, 158, 137},
                              {53, 183, 121}, {110, 206, 88}, {181, 222, 43},
                              {253, 231, 37}};
constexpr Rgb kMagma[10] = {{0, 0, 4},      {24, 15, 61},    {68, 15, 118},
                            {114, 31, 129}, {158, 47, 127},  {205, 64, 113},
                            {241, 96, 93},  {253, 150, 104}, {254, 202, 141},
                            {252, 253, 191}};

Rgb stops(const Rgb (&table)[10], float t) {
  const float at = t * 9.0f;
  const auto i = static_cast<std::size_t>(std::min(8.0f, std::floor(at)));
  return mix(table[i], table[i + 1], at - static_cast<float>(i));
}

// The hue circle at full saturation and value: red, yellow, green, cyan,
// blue, magenta, red.
Rgb hue(float t) {
  const float h = (t >= 1.0f ? 0.0f : t) * 6.0f;
  const auto sector = static_cast<int>(std::floor(h));
  const auto up = static_cast<std::uint8_t>(std::lround((h - static_cast<float>(sector)) * 255.0f));
  const auto down = static_cast<std::uint8_t>(255 - up);
  switch (sector) {
    case 0: return {255, up, 0};
    case 1: return {down, 255, 0};
    case 2: return {0, 255, up};
    case 3: return {0, down, 255};
    case 4: return {up, 0, 255};
    default: return {255, 0, down};
  }
}

}  // namespace

Rgb colour_map(float t, ColourMapId map) {
  if (std::isnan(t)) t = 0.5f;
  t = std::clamp(t, 0.0f, 1.0f);
  switch (map) {
    case ColourMapId::kViridis: return stops(kViridis, t);
    case ColourMapId::kMagma: return stops(kMagma, t);
    case ColourMapId::kGreys: {
      const auto v = static_cast<std::uint8_t>(std::lround(t * 255.0f));
      return {v, v, v};
    }
    case ColourMapId::kHsv: return hue(t);
    case ColourMapId::kCoolwarm: break;
  }
  return t < 0.5f ? mix(kColourMapLow, kColourMapMiddle, t * 2.0f)
                  : mix(kColourMapMiddle, kColourMapHigh, t * 2.0f - 1.0f);
}

Rgb object_colour(const ObjectSettings& settings) {
  return {percent(settings.colour[0]), percent(settings.colour[1]),
          percent(settings.colour[2])};
}

Rgb object_colour(const SceneObject& object) {
  if (!object.owned) return object_colour(object.settings);
  const auto& c = object.owned->colour;
  const auto byte = [](float v) {
    return std::isfinite(v) ? static_cast<std::uint8_t>(
                                  std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f))
                            : std::uint8_t{0};
  };
  return {byte(c[0]), byte(c[1]), byte(c[2])};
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
  bool colours = false; // value_2 ... value_4 the point's colour
  float size = 0.0f;    // scene units; 0 draws the minima
};

ObjectLook look_of(const SceneObject& object) {
  ObjectLook look;
  std::uint8_t style = kDrawMarkers;
  std::uint8_t values = 0;
  if (object.owned) {
    // Owned: the begin's draw bits and reading for either kind; a point
    // set has no line.
    style = object.option_a & (kDrawLine | kDrawMarkers | kDrawArrows);
    if (object.kind() == kKindPointObject) {
      style = static_cast<std::uint8_t>((style & ~kDrawLine) | kDrawMarkers);
    }
    values = object.option_b;
    if (values != kValuesVector) style = static_cast<std::uint8_t>(style & ~kDrawArrows);
    if (style == 0) style = kDrawLine;
    if (std::isfinite(object.scalar_c) && object.scalar_c > 0.0f) look.size = object.scalar_c;
  } else if (object.kind() == kKindPolyline) {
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
  look.colours = object.owned && values == static_cast<std::uint8_t>(ValueReading::kColour);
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
  ColourBar bar;
  bar.id = object.id();
  bar.low = low;
  bar.high = high;
  return bar;
}

std::uint8_t unit_byte(float v) {
  return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
}

Rgb point_colour(const PointSample& p, Rgb own, const ColourBar* range, bool colours) {
  if (colours) {
    if (!std::isfinite(p.value_2) || !std::isfinite(p.value_3) || !std::isfinite(p.value_4)) {
      return own;
    }
    return {unit_byte(p.value_2), unit_byte(p.value_3), unit_byte(p.value_4)};
  }
  if (range == nullptr || !std::isfinite(p.value_1)) return own;
  return colour_map(range->high > range->low
                        ? (p.value_1 - range->low) / (range->high - range->low)
                        : 0.5f,
                    range->map);
}

// Which bar an object's scalars go through, by the scene's reading of its
// colour options: its own range, a given one, or its owner's named scale.
using ScaleKey = std::pair<std::uint64_t, std::string>;
struct ScaleRange {
  std::optional<ColourBar> bar;  // the union over the scale's objects
  bool shown = false;            // its bar is in the list already
};

std::vector<std::string> title_of(const SceneObject& object, const ObjectOwnership* owned) {
  if (owned == nullptr) return bar_title(static_cast<std::int32_t>(object.id()));
  if (!owned->colours.scale_label.empty()) return {owned->colours.scale_label};
  if (owned->colours.range == RangeKind::kScale) return {owned->colours.scale};
  return {object.short_name()};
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
    return rgba(point_colour(p, own, range ? &*range : nullptr, look.colours));
  }
};

// Step 1: the object's look, its range, its arrows; the bounds grow by
// what is drawn.
WorldObject choose_points(const SceneObject& object, std::size_t index,
                          std::size_t thinning, DrawList* list,
                          std::map<ScaleKey, ScaleRange>* scales, Bounds* bounds) {
  WorldObject out;
  out.object = &object;
  out.index = index;
  out.look = look_of(object);
  out.own = object_colour(object);
  const std::size_t count = object.points.size();
  out.drawn = drawn_count(count, thinning);
  if (out.look.scalar) {
    const ObjectOwnership* owned = object.owned.get();
    const RangeKind kind = owned ? owned->colours.range : RangeKind::kOwn;
    if (kind == RangeKind::kScale) {
      ScaleRange& scale = (*scales)[{owned->owner, owned->colours.scale}];
      out.range = scale.bar;
      if (out.range && !scale.shown) {
        scale.shown = true;
        out.range->id = object.id();
        out.range->title = title_of(object, owned);
        list->bars.push_back(*out.range);
      }
    } else {
      if (kind == RangeKind::kGiven) {
        ColourBar given;
        given.id = object.id();
        given.low = static_cast<float>(owned->colours.low);
        given.high = static_cast<float>(owned->colours.high);
        out.range = given;
      } else {
        out.range = scalar_range(object);
      }
      if (out.range) {
        out.range->map = owned ? owned->colours.map : ColourMapId::kCoolwarm;
        out.range->title = title_of(object, owned);
        list->bars.push_back(*out.range);
      }
    }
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
  draw.point_colours = w.look.colours;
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

  // The named scales first: each one range over all its objects (of one
  // owner), so that the same value has the same colour on every one.
  std::map<ScaleKey, ScaleRange> scales;
  for (const auto& [id, object] : scene.objects()) {
    const ObjectOwnership* owned = object.owned.get();
    if (owned == nullptr || owned->colours.range != RangeKind::kScale ||
        object.option_b != kValuesScalar) {
      continue;
    }
    const std::optional<ColourBar> own = scalar_range(object);
    ScaleRange& scale = scales[{owned->owner, owned->colours.scale}];
    if (!own) continue;
    if (!scale.bar) {
      scale.bar = own;
      scale.bar->map = owned->colours.map;
    } else {
      scale.bar->low = std::min(scale.bar->low, own->low);
      scale.bar->high = std::max(scale.bar->high, own->high);
    }
  }

  std::vector<WorldObject> world;
  Bounds bounds;
  std::size_t index = 0;
  for (const auto& [id, object] : scene.objects()) {
    const std::size_t this_index = index++;
    const std::int32_t kind = object.kind();
    if (kind == kKindMesh && !object.faces.empty()) {
      std::optional<std::pair<float, float>> range;
      list.meshes.push_back(mesh_draw(object, this_index, &range));
      MeshDraw& mesh = list.meshes.back();
      const ObjectOwnership* owned = object.owned.get();
      if (owned != nullptr && mesh.scalars && owned->colours.range == RangeKind::kScale) {
        // On a named scale: its range over every object on it (polylines
        // too), one bar at its first object.
        ScaleRange& scale = scales[{owned->owner, owned->colours.scale}];
        if (scale.bar) {
          mesh.low = scale.bar->low;
          mesh.high = scale.bar->high;
          if (!scale.shown) {
            scale.shown = true;
            ColourBar bar = *scale.bar;
            bar.id = object.id();
            bar.title = title_of(object, owned);
            list.bars.push_back(bar);
          }
        }
        range.reset();
      }
      if (range) {
        ColourBar bar;
        bar.id = object.id();
        bar.low = range->first;
        bar.high = range->second;
        bar.map = mesh.map;
        bar.title = title_of(object, owned);
        list.bars.push_back(bar);
      }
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
        choose_points(object, this_index, list.thinning, &list, &scales, &bounds));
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
  return rgba(point_colour(p, object_.own, object_.range ? &*object_.range : nullptr,
                           object_.point_colours));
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
