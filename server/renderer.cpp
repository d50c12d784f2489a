// renderer.cpp: the software rasteriser behind render_image and
// render_preview.
//
// Sections:
//   1. Vectors and the view frame
//   2. The raster: owner and depth per cell, segments and discs
//   3. Walking the scene
//   4. Image and preview

#include "server/renderer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <utility>

namespace {

// ---------------------------------------------------------------------------
// 1. Vectors and the view frame

struct Vec3 {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
};

Vec3 operator-(const Vec3& a, const Vec3& b) {
  return {a.x - b.x, a.y - b.y, a.z - b.z};
}
// Division, not multiplication by the inverse: the inverse of a distance of
// 1e-310 is infinite.
Vec3 divided(const Vec3& a, double d) { return {a.x / d, a.y / d, a.z / d}; }
double dot(const Vec3& a, const Vec3& b) {
  return a.x * b.x + a.y * b.y + a.z * b.z;
}
Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z,
          a.x * b.y - a.y * b.x};
}
// hypot, not sqrt of the dot product: a client's 1e200 must not overflow.
double length(const Vec3& a) { return std::hypot(a.x, a.y, a.z); }
bool finite(const Vec3& a) {
  return std::isfinite(a.x) && std::isfinite(a.y) && std::isfinite(a.z);
}
Vec3 vec(const double (&v)[3]) { return {v[0], v[1], v[2]}; }

// Below this sine of the angle between the view direction and +y, +y gives
// no usable sideways direction and +z is taken as up instead.
constexpr double kParallelSine = 1e-3;
// The smallest near distance, as a fraction of the eye-target distance: a
// nearer plane would let points next to the eye project to infinities.
constexpr double kMinNearFraction = 1e-6;

// Where the camera is and where it looks, as orthonormal axes.
struct ViewFrame {
  Vec3 eye;
  Vec3 right;
  Vec3 up;
  Vec3 forward;
  double near = 1.0;
};

std::optional<ViewFrame> frame_of(const CameraRecord& camera) {
  ViewFrame frame;
  frame.eye = vec(camera.eye);
  const Vec3 view = vec(camera.target) - frame.eye;
  const double distance = length(view);
  if (!finite(frame.eye) || !std::isfinite(distance) || distance <= 0.0) {
    return std::nullopt;
  }
  frame.forward = divided(view, distance);
  Vec3 side = cross(frame.forward, Vec3{0.0, 1.0, 0.0});
  if (length(side) < kParallelSine) {
    side = cross(frame.forward, Vec3{0.0, 0.0, 1.0});
  }
  frame.right = divided(side, length(side));
  frame.up = cross(frame.right, frame.forward);

  const double lowest = distance * kMinNearFraction;
  frame.near = camera.near_distance;
  if (!std::isfinite(frame.near) || frame.near < lowest) frame.near = lowest;
  return frame;
}

ViewFrame view_frame(const Scene& scene) {
  if (scene.camera()) {
    if (std::optional<ViewFrame> frame = frame_of(*scene.camera())) {
      return *frame;
    }
  }
  // The camera record's defaults (docs/scene-records.md), which a client
  // that sends a camera without changing it gets too.
  CameraRecord defaults{};
  fill_camera_defaults(&defaults, 0);
  return *frame_of(defaults);
}

// A point in raster coordinates: cell (i, j) covers [i, i+1) x [j, j+1),
// rows from the top. Depth is kept as its inverse, which, unlike depth
// itself, varies linearly along a projected segment.
struct ScreenPoint {
  double x = 0.0;
  double y = 0.0;
  double inverse_depth = 0.0;
};

ScreenPoint mix(const ScreenPoint& a, const ScreenPoint& b, double t) {
  return {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t,
          a.inverse_depth + (b.inverse_depth - a.inverse_depth) * t};
}

// The perspective projection of a view frame onto a raster whose cells are
// `cell_aspect` times as tall as they are wide.
class Projection {
 public:
  Projection(const ViewFrame& frame, int width, int height, double cell_aspect)
      : frame_(frame),
        centre_x_(width / 2.0),
        centre_y_(height / 2.0),
        scale_y_(centre_y_ / std::tan(kVerticalFieldOfViewDegrees / 2.0 *
                                      std::numbers::pi / 180.0)),
        scale_x_(scale_y_ * cell_aspect) {}

  double near() const { return frame_.near; }

  // The point in the camera's axes: x right, y up, z depth along the view.
  Vec3 to_view(const PointSample& p) const {
    const Vec3 offset = Vec3{p.x, p.y, p.z} - frame_.eye;
    return {dot(offset, frame_.right), dot(offset, frame_.up),
            dot(offset, frame_.forward)};
  }

  // Only for points at or beyond the near plane; nothing when the result is
  // not finite (coordinates near the largest doubles).
  std::optional<ScreenPoint> to_screen(const Vec3& v) const {
    const ScreenPoint s{centre_x_ + scale_x_ * v.x / v.z,
                        centre_y_ - scale_y_ * v.y / v.z, 1.0 / v.z};
    if (!std::isfinite(s.x) || !std::isfinite(s.y) ||
        !std::isfinite(s.inverse_depth)) {
      return std::nullopt;
    }
    return s;
  }

 private:
  ViewFrame frame_;
  double centre_x_;
  double centre_y_;
  double scale_y_;
  double scale_x_;
};

// ---------------------------------------------------------------------------
// 2. The raster: owner and depth per cell, segments and discs

constexpr std::uint32_t kNoOwner = std::numeric_limits<std::uint32_t>::max();

// The cell whose centre is nearest to raster coordinate c (a cell's centre
// lies at its index + 0.5); c must lie within the raster's margin.
int first_cell_from(double c) { return static_cast<int>(std::ceil(c - 0.5)); }
int last_cell_to(double c) { return static_cast<int>(std::floor(c - 0.5)); }

// Which object shows in each cell, and how near it is there.
class Raster {
 public:
  Raster(int width, int height)
      : width_(width),
        height_(height),
        owner_(cell_count(), kNoOwner),
        inverse_depth_(cell_count(), 0.0) {}

  int width() const { return width_; }
  int height() const { return height_; }
  std::uint32_t owner(int x, int y) const { return owner_[index(x, y)]; }

  // Draws a segment `half_width` to each side of the line from a to b,
  // without its end caps.
  void draw_segment(ScreenPoint a, ScreenPoint b, double half_width,
                    std::uint32_t owner) {
    if (!clip_to_margin(&a, &b, half_width + 1.0)) return;
    const bool y_major = std::abs(b.y - a.y) > std::abs(b.x - a.x);
    walk(a, b, half_width, owner, y_major);
  }

  // Fills the cells whose centres lie within `radius` of p.
  void draw_disc(const ScreenPoint& p, double radius, std::uint32_t owner) {
    // Outside the raster and its margin: nothing to fill, and the casts
    // below need values that fit an int.
    if (p.x < -radius - 1.0 || p.x > width_ + radius + 1.0 ||
        p.y < -radius - 1.0 || p.y > height_ + radius + 1.0) {
      return;
    }
    const double r2 = radius * radius;
    for (int j = first_cell_from(p.y - radius); j <= last_cell_to(p.y + radius);
         ++j) {
      for (int i = first_cell_from(p.x - radius);
           i <= last_cell_to(p.x + radius); ++i) {
        const double dx = i + 0.5 - p.x;
        const double dy = j + 0.5 - p.y;
        if (dx * dx + dy * dy <= r2) plot(i, j, p.inverse_depth, owner);
      }
    }
  }

 private:
  std::size_t cell_count() const {
    return static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_);
  }
  std::size_t index(int x, int y) const {
    return static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) +
           static_cast<std::size_t>(x);
  }

  // Depth test: nearer wins, and at equal depth the later object.
  void plot(int x, int y, double inverse_depth, std::uint32_t owner) {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
    const std::size_t at = index(x, y);
    if (inverse_depth >= inverse_depth_[at]) {
      inverse_depth_[at] = inverse_depth;
      owner_[at] = owner;
    }
  }

  // Liang-Barsky: cuts the segment to the raster grown by `margin` on every
  // side. Returns false when nothing of it lies there.
  bool clip_to_margin(ScreenPoint* a, ScreenPoint* b, double margin) const {
    const double dx = b->x - a->x;
    const double dy = b->y - a->y;
    double t0 = 0.0;
    double t1 = 1.0;
    // Each edge as (p, q): the inside is where p * t <= q.
    const std::pair<double, double> edges[4] = {
        {-dx, a->x + margin},
        {dx, width_ + margin - a->x},
        {-dy, a->y + margin},
        {dy, height_ + margin - a->y},
    };
    for (const auto& [p, q] : edges) {
      if (p == 0.0) {
        if (q < 0.0) return false;
        continue;
      }
      const double t = q / p;
      if (p < 0.0) {
        t0 = std::max(t0, t);
      } else {
        t1 = std::min(t1, t);
      }
      if (t0 > t1) return false;
    }
    const ScreenPoint start = *a;
    *a = mix(start, *b, t0);
    *b = mix(start, *b, t1);
    return true;
  }

  // Steps along the major axis one cell at a time and fills, at each step,
  // the cells across it whose centres lie within the segment's width there.
  // With `swap` the major axis is y.
  void walk(ScreenPoint a, ScreenPoint b, double half_width,
            std::uint32_t owner, bool swap) {
    auto major = [swap](const ScreenPoint& p) { return swap ? p.y : p.x; };
    auto minor = [swap](const ScreenPoint& p) { return swap ? p.x : p.y; };
    if (major(a) > major(b)) std::swap(a, b);
    const double run = major(b) - major(a);
    if (run <= 0.0) return;  // a single spot: the end caps draw it
    const double slope = (minor(b) - minor(a)) / run;
    const double across = half_width * std::sqrt(1.0 + slope * slope);
    for (int m = first_cell_from(major(a)); m <= last_cell_to(major(b)); ++m) {
      const double t = (m + 0.5 - major(a)) / run;
      const double centre = minor(a) + slope * (m + 0.5 - major(a));
      const double inverse_depth =
          a.inverse_depth + (b.inverse_depth - a.inverse_depth) * t;
      for (int n = first_cell_from(centre - across);
           n <= last_cell_to(centre + across); ++n) {
        if (swap) {
          plot(n, m, inverse_depth, owner);
        } else {
          plot(m, n, inverse_depth, owner);
        }
      }
    }
  }

  int width_;
  int height_;
  std::vector<std::uint32_t> owner_;
  // 0 where nothing is drawn: farther than anything in front of the eye.
  std::vector<double> inverse_depth_;
};

// ---------------------------------------------------------------------------
// 3. Walking the scene

// Sizes in cells of the raster drawn into.
struct Strokes {
  double half_width;  // of a polyline's segments
  double cap_radius;  // of the disc at each of a polyline's points
  double dot_radius;  // of a point object's points
};

// A cap at least this wide covers the cell that holds its point, so that a
// polyline of one point, or of segments shorter than a cell, still shows.
constexpr double kMinCapRadius = 0.71;

std::optional<Vec3> view_point(const Projection& projection,
                               const PointSample& p) {
  if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) {
    return std::nullopt;
  }
  const Vec3 v = projection.to_view(p);
  if (!finite(v)) return std::nullopt;
  return v;
}

// The segment from a to b cut at the near plane, so that only what lies in
// front of it is projected.
void draw_view_segment(const Projection& projection, Vec3 a, Vec3 b,
                       const Strokes& strokes, std::uint32_t owner,
                       Raster* raster) {
  const double near = projection.near();
  if (a.z < near && b.z < near) return;
  if (a.z < near || b.z < near) {
    Vec3& behind = a.z < near ? a : b;
    const Vec3& front = a.z < near ? b : a;
    const double t = (near - front.z) / (behind.z - front.z);
    behind = Vec3{front.x + (behind.x - front.x) * t,
                  front.y + (behind.y - front.y) * t, near};
  }
  const std::optional<ScreenPoint> sa = projection.to_screen(a);
  const std::optional<ScreenPoint> sb = projection.to_screen(b);
  if (!sa || !sb) return;
  raster->draw_segment(*sa, *sb, strokes.half_width, owner);
}

void draw_view_disc(const Projection& projection, const Vec3& v, double radius,
                    std::uint32_t owner, Raster* raster) {
  if (v.z < projection.near()) return;
  if (const std::optional<ScreenPoint> s = projection.to_screen(v)) {
    raster->draw_disc(*s, radius, owner);
  }
}

void draw_polyline(const Projection& projection, const SceneObject& object,
                   const Strokes& strokes, std::uint32_t owner,
                   Raster* raster) {
  std::optional<Vec3> previous;
  for (const PointSample& sample : object.points) {
    const std::optional<Vec3> current = view_point(projection, sample);
    if (current) {
      if (previous) {
        draw_view_segment(projection, *previous, *current, strokes, owner,
                          raster);
      }
      draw_view_disc(projection, *current, strokes.cap_radius, owner, raster);
    }
    previous = current;
  }
}

void draw_points(const Projection& projection, const SceneObject& object,
                 const Strokes& strokes, std::uint32_t owner, Raster* raster) {
  for (const PointSample& sample : object.points) {
    if (const std::optional<Vec3> v = view_point(projection, sample)) {
      draw_view_disc(projection, *v, strokes.dot_radius, owner, raster);
    }
  }
}

// Draws every object in id order; a cell's owner is the object's index in
// that order.
Raster rasterize(const Scene& scene, int width, int height, double cell_aspect,
                 const Strokes& strokes) {
  Raster raster(width, height);
  const Projection projection(view_frame(scene), width, height, cell_aspect);
  std::uint32_t owner = 0;
  for (const auto& [id, object] : scene.objects()) {
    if (object.kind() == kKindPolyline) {
      draw_polyline(projection, object, strokes, owner, &raster);
    } else if (object.kind() == kKindPointObject) {
      draw_points(projection, object, strokes, owner, &raster);
    }
    ++owner;
  }
  return raster;
}

std::uint8_t clamp_channel(std::int32_t value) {
  return static_cast<std::uint8_t>(std::clamp(value, 0, 255));
}

}  // namespace

// ---------------------------------------------------------------------------
// 4. Image and preview

Image::Image(int width, int height, Rgb fill)
    : width_(width),
      height_(height),
      bytes_(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
             3) {
  for (std::size_t i = 0; i < bytes_.size(); i += 3) {
    bytes_[i] = fill.r;
    bytes_[i + 1] = fill.g;
    bytes_[i + 2] = fill.b;
  }
}

Rgb Image::pixel(int x, int y) const {
  const std::size_t at = (static_cast<std::size_t>(y) *
                              static_cast<std::size_t>(width_) +
                          static_cast<std::size_t>(x)) *
                         3;
  return {bytes_[at], bytes_[at + 1], bytes_[at + 2]};
}

void Image::set_pixel(int x, int y, Rgb colour) {
  const std::size_t at = (static_cast<std::size_t>(y) *
                              static_cast<std::size_t>(width_) +
                          static_cast<std::size_t>(x)) *
                         3;
  bytes_[at] = colour.r;
  bytes_[at + 1] = colour.g;
  bytes_[at + 2] = colour.b;
}

Rgb background_colour(const Scene& scene) {
  if (!scene.background()) return kDefaultBackground;
  const std::array<std::uint8_t, 16>& values = *scene.background();
  return {values[0], values[1], values[2]};
}

Rgb object_colour(const SceneObject& object) {
  const std::int32_t* colour = object.settings.colour;
  return {clamp_channel(colour[0]), clamp_channel(colour[1]),
          clamp_channel(colour[2])};
}

Image render_image(const Scene& scene, int width, int height) {
  constexpr Strokes kImageStrokes{kLineWidthPixels / 2.0,
                                  std::max(kLineWidthPixels / 2.0,
                                           kMinCapRadius),
                                  kDotDiameterPixels / 2.0};
  const Raster raster = rasterize(scene, width, height, 1.0, kImageStrokes);
  std::vector<Rgb> colours;
  colours.reserve(scene.object_count());
  for (const auto& [id, object] : scene.objects()) {
    colours.push_back(object_colour(object));
  }
  Image image(width, height, background_colour(scene));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::uint32_t owner = raster.owner(x, y);
      if (owner != kNoOwner) image.set_pixel(x, y, colours[owner]);
    }
  }
  return image;
}

char preview_mark(std::size_t index) {
  constexpr std::size_t kMarks = sizeof(kPreviewMarks) - 1;
  return kPreviewMarks[index % kMarks];
}

namespace {

// The preview's raster: half a cell to each side of a line, so one
// character across it, as a terminal drawing would have it.
Raster preview_raster(const Scene& scene, int columns, int rows) {
  constexpr Strokes kPreviewStrokes{0.5, kMinCapRadius, kMinCapRadius};
  constexpr double kCellAspect = 2.0;
  return rasterize(scene, columns, rows, kCellAspect, kPreviewStrokes);
}

std::vector<std::string> preview_rows(const Raster& raster) {
  std::vector<std::string> lines(
      static_cast<std::size_t>(raster.height()),
      std::string(static_cast<std::size_t>(raster.width()), ' '));
  for (int y = 0; y < raster.height(); ++y) {
    for (int x = 0; x < raster.width(); ++x) {
      const std::uint32_t owner = raster.owner(x, y);
      if (owner != kNoOwner) {
        lines[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] =
            preview_mark(owner);
      }
    }
  }
  return lines;
}

}  // namespace

std::vector<std::string> render_preview(const Scene& scene, int columns,
                                        int rows) {
  return preview_rows(preview_raster(scene, columns, rows));
}

std::vector<std::string> preview_lines(const Scene& scene) {
  constexpr std::size_t kLegendObjects = sizeof(kPreviewMarks) - 1;
  const Raster raster = preview_raster(scene, kPreviewColumns, kPreviewRows);
  // Whether each of the legend's objects shows anywhere: one that is
  // covered, out of view or behind the near plane is named as not seen.
  std::vector<bool> seen(std::min(kLegendObjects, scene.object_count()), false);
  for (int y = 0; y < raster.height(); ++y) {
    for (int x = 0; x < raster.width(); ++x) {
      const std::uint32_t owner = raster.owner(x, y);
      if (owner < seen.size()) seen[owner] = true;
    }
  }

  std::string legend = "preview, " + std::to_string(kPreviewColumns) + " x " +
                       std::to_string(kPreviewRows) + " characters";
  std::size_t index = 0;
  for (const auto& [id, object] : scene.objects()) {
    if (index == kLegendObjects) {
      legend += ", ... (" + std::to_string(scene.object_count()) +
                " objects; the marks repeat)";
      break;
    }
    legend += std::string(index == 0 ? ": '" : ", '") + preview_mark(index) +
              "' id " + std::to_string(id) + (seen[index] ? "" : " not seen");
    ++index;
  }
  const std::string edge =
      "+" + std::string(static_cast<std::size_t>(kPreviewColumns), '-') + "+";
  std::vector<std::string> lines{legend, edge};
  for (const std::string& row : preview_rows(raster)) {
    lines.push_back("|" + row + "|");
  }
  lines.push_back(edge);
  return lines;
}
