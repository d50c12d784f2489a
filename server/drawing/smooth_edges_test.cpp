// smooth_edges_test.cpp: the edges of lines, markers and arrows against
// the exact share of each pixel that the ideal shape covers, and lines
// crossing without specks.
//
// What a picture covers is read from its pixels: each scene is drawn twice,
// on a black and on a white background, and a pixel's coverage is one less
// its difference over 255 (its own colour, shaded as it may be, cancels).
// The exact coverage is found by 16 x 16 points in each pixel, each tested
// against the ideal shape: a line's capsule and a marker's disc on the
// screen, and for an arrow the ray through the point against the arrow's
// shaft and head in the scene. The error of a shape is the mean, over the
// pixels within 4 pixels of its edge (those the exact shape covers in
// part), of the difference between the two.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/drawing/gl_context.h"
#include "server/drawing/headless_renderer_test.h"
#include "server/drawing/renderer.h"
#include "server/test_scenes.h"

namespace {

using test_scenes::add_points;
using test_scenes::add_polyline;
using test_scenes::at;
using test_scenes::demo_camera;
using test_scenes::Style;

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kSubsamples = 16;  // each way, per pixel
constexpr int kEdgeReach = 4;    // pixels about the edge that are measured

std::size_t index_of(int x, int y) {
  return static_cast<std::size_t>(y) * static_cast<std::size_t>(kWidth) +
         static_cast<std::size_t>(x);
}

// A share of each pixel of the picture, rows from the top.
struct Coverage {
  std::vector<double> share = std::vector<double>(index_of(0, kHeight), 0.0);
  double& at(int x, int y) { return share[index_of(x, y)]; }
  double at(int x, int y) const { return share[index_of(x, y)]; }
};

// Whether a point of the picture (pixels from the top-left corner) lies in
// the ideal shape.
using Inside = std::function<bool(double x, double y)>;

// The exact coverage of the shape in the pixels of [x0, x1) x [y0, y1).
Coverage exact_coverage(const Inside& inside, int x0, int y0, int x1, int y1) {
  Coverage c;
  for (int y = std::max(y0, 0); y < std::min(y1, kHeight); ++y) {
    for (int x = std::max(x0, 0); x < std::min(x1, kWidth); ++x) {
      int in = 0;
      for (int j = 0; j < kSubsamples; ++j) {
        for (int i = 0; i < kSubsamples; ++i) {
          if (inside(x + (i + 0.5) / kSubsamples, y + (j + 0.5) / kSubsamples)) ++in;
        }
      }
      c.at(x, y) = static_cast<double>(in) / (kSubsamples * kSubsamples);
    }
  }
  return c;
}

// The mean and the largest shortfall of `drawn` against `exact` over the
// pixels within kEdgeReach of a pixel the exact shape covers in part.
struct Error {
  double mean = 0.0;
  double most_missing = 0.0;  // exact less drawn, at its largest
  int where_x = 0, where_y = 0;  // there
  std::size_t pixels = 0;
};

Error edge_error(const Coverage& drawn, const Coverage& exact) {
  std::vector<bool> near(index_of(0, kHeight), false);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const double e = exact.at(x, y);
      if (e <= 0.0 || e >= 1.0) continue;
      for (int dy = -kEdgeReach; dy <= kEdgeReach; ++dy) {
        for (int dx = -kEdgeReach; dx <= kEdgeReach; ++dx) {
          const int px = x + dx;
          const int py = y + dy;
          if (px >= 0 && py >= 0 && px < kWidth && py < kHeight) {
            near[index_of(px, py)] = true;
          }
        }
      }
    }
  }
  Error error;
  double sum = 0.0;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      if (!near[index_of(x, y)]) continue;
      sum += std::abs(drawn.at(x, y) - exact.at(x, y));
      if (exact.at(x, y) - drawn.at(x, y) > error.most_missing) {
        error.most_missing = exact.at(x, y) - drawn.at(x, y);
        error.where_x = x;
        error.where_y = y;
      }
      ++error.pixels;
    }
  }
  error.mean = error.pixels == 0 ? 1.0 : sum / static_cast<double>(error.pixels);
  return error;
}

// Distance from p to the segment a b.
double segment_distance(glm::dvec2 p, glm::dvec2 a, glm::dvec2 b) {
  const glm::dvec2 d = b - a;
  const double dd = glm::dot(d, d);
  const double t = dd > 0.0 ? std::clamp(glm::dot(p - a, d) / dd, 0.0, 1.0) : 0.0;
  return glm::length(p - (a + t * d));
}

// The smallest of a + b t + c t^2 over [t0, t1].
double least_of_quadratic(double a, double b, double c, double t0, double t1) {
  auto q = [&](double t) { return a + b * t + c * t * t; };
  double least = std::min(q(t0), q(t1));
  if (c > 0.0) {
    const double t = -b / (2.0 * c);
    if (t > t0 && t < t1) least = std::min(least, q(t));
  }
  return least;
}

// Whether the line o + t d (t >= 0) meets the arrow from `base` along
// `vector`: a capped cylinder of radius 0.05 of its length up to 0.68 of
// it, then a cone of radius 0.14 at its foot to the tip.
bool ray_meets_arrow(glm::dvec3 o, glm::dvec3 d, glm::dvec3 base, glm::dvec3 vector) {
  const double length = glm::length(vector);
  const glm::dvec3 w = vector / length;
  const glm::dvec3 helper = std::abs(w.z) < 0.9 ? glm::dvec3(0, 0, 1) : glm::dvec3(1, 0, 0);
  const glm::dvec3 u = glm::normalize(glm::cross(helper, w));
  const glm::dvec3 v = glm::cross(w, u);
  // In the arrow's frame, its length 1.
  const glm::dvec3 lo = glm::dvec3(glm::dot(o - base, u), glm::dot(o - base, v),
                                   glm::dot(o - base, w)) / length;
  const glm::dvec3 ld = glm::dvec3(glm::dot(d, u), glm::dot(d, v), glm::dot(d, w)) / length;
  // The t over which z lies in [z0, z1].
  auto slab = [&](double z0, double z1, double* t0, double* t1) {
    if (std::abs(ld.z) < 1e-12) {
      if (lo.z < z0 || lo.z > z1) return false;
      *t0 = 0.0;
      *t1 = 1e12;
      return true;
    }
    double a = (z0 - lo.z) / ld.z;
    double b = (z1 - lo.z) / ld.z;
    if (a > b) std::swap(a, b);
    *t0 = std::max(a, 0.0);
    *t1 = b;
    return *t0 <= *t1;
  };
  constexpr double kShaft = 0.05, kHead = 0.14, kHeadStart = 0.68;
  double t0, t1;
  // x^2 + y^2 - r^2 along the line.
  const double qa = lo.x * lo.x + lo.y * lo.y;
  const double qb = 2.0 * (lo.x * ld.x + lo.y * ld.y);
  const double qc = ld.x * ld.x + ld.y * ld.y;
  if (slab(0.0, kHeadStart, &t0, &t1) &&
      least_of_quadratic(qa - kShaft * kShaft, qb, qc, t0, t1) <= 0.0) {
    return true;
  }
  if (slab(kHeadStart, 1.0, &t0, &t1)) {
    // x^2 + y^2 - k^2 (1 - z)^2 along the line.
    const double k = kHead / (1.0 - kHeadStart);
    const double za = 1.0 - lo.z;
    const double zb = -ld.z;
    return least_of_quadratic(qa - k * k * za * za, qb - k * k * 2.0 * za * zb,
                              qc - k * k * zb * zb, t0, t1) <= 0.0;
  }
  return false;
}

class server_smooth_edges : public HeadlessRendererTest {
 protected:
  void SetUp() override {
    HeadlessRendererTest::SetUp();
    if (HasFatalFailure()) return;
    renderer_->set_aids(DrawAids::none());
  }

  // The coverage of the scene as drawn, from its pictures on black and on
  // white.
  static Coverage drawn_coverage(Scene scene, FrameForm form = FrameForm::kFull) {
    Coverage c;
    Image pictures[2];
    for (int k = 0; k < 2; ++k) {
      std::array<std::uint8_t, 16> background{};
      background[0] = background[1] = background[2] = k == 0 ? 0 : 255;
      scene.set_background(background);
      renderer_->set_scene(scene);
      std::string error;
      pictures[k] = renderer_->picture(view(scene), kWidth, kHeight, &error, form);
      EXPECT_EQ(pictures[k].width(), kWidth) << error;
      if (pictures[k].width() != kWidth) return c;
    }
    if (const char* dump = std::getenv("EDGES_DUMP")) {
      FILE* f = std::fopen(dump, "wb");
      std::fprintf(f, "P6 %d %d 255\n", kWidth, kHeight);
      std::fwrite(pictures[0].bytes().data(), 1, pictures[0].bytes().size(), f);
      std::fclose(f);
    }
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const Rgb black = pictures[0].pixel(x, y);
        const Rgb white = pictures[1].pixel(x, y);
        const double through = (white.r - black.r) + (white.g - black.g) + (white.b - black.b);
        c.at(x, y) = std::clamp(1.0 - through / (3.0 * 255.0), 0.0, 1.0);
      }
    }
    return c;
  }

  static View view(const Scene& scene) { return view_of_camera(scene.camera()).view; }

  static glm::dvec2 pixel_of(const Scene& scene, glm::dvec3 p) {
    const std::optional<glm::dvec2> at = project_to_pixel(view(scene), p, kWidth, kHeight);
    EXPECT_TRUE(at.has_value());
    return at.value_or(glm::dvec2(0.0));
  }

  static void report(const std::string& what, const Error& e) {
    std::printf("[ edges    ] %s: mean coverage error %.4f over %zu pixels, "
                "largest shortfall %.3f (at %d, %d)\n",
                what.c_str(), e.mean, e.pixels, e.most_missing, e.where_x, e.where_y);
  }

};


// A line of the least width, 3 pixels, across the picture at a slant: as
// one segment, and as a chain of segments shorter than a pixel (joined a
// pixel at a time, so its edges run past a joint at every pixel), in both
// forms of frame.
TEST_F(server_smooth_edges, ALineCoversItsPixelsAsTheExactLineDoes) {
  struct Row {
    const char* what;
    glm::dvec3 from, to;
    int pieces;
    FrameForm form;
  };
  const Row rows[] = {
      {"45 degrees, one segment", {-7, -7, 0}, {7, 7, 0}, 1, FrameForm::kFull},
      {"30 degrees, one segment", {-9, -5.2, 0}, {9, 5.2, 0}, 1, FrameForm::kFull},
      {"shallow, one segment", {-12, -1.3, 0}, {12, 1.3, 0}, 1, FrameForm::kFull},
      {"30 degrees, 400 segments", {-9, -5.2, 0}, {9, 5.2, 0}, 400, FrameForm::kFull},
      {"30 degrees, 400 segments, light", {-9, -5.2, 0}, {9, 5.2, 0}, 400,
       FrameForm::kLight},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Scene scene;
    std::vector<PointSample> points;
    for (int i = 0; i <= row.pieces; ++i) {
      const glm::dvec3 p = glm::mix(row.from, row.to, static_cast<double>(i) / row.pieces);
      points.push_back(at(p.x, p.y, p.z));
    }
    Style style;
    style.colour = {100, 60, 20};
    add_polyline(&scene, 1, points, style);
    scene.set_camera(demo_camera());
    const glm::dvec2 a = pixel_of(scene, row.from);
    const glm::dvec2 b = pixel_of(scene, row.to);
    const double radius = kMinLinePixels / 2.0;
    const Coverage exact = exact_coverage(
        [&](double x, double y) { return segment_distance({x, y}, a, b) <= radius; },
        static_cast<int>(std::min(a.x, b.x)) - 8, static_cast<int>(std::min(a.y, b.y)) - 8,
        static_cast<int>(std::max(a.x, b.x)) + 8, static_cast<int>(std::max(a.y, b.y)) + 8);
    const Error error = edge_error(drawn_coverage(scene, row.form), exact);
    report(std::string("line, ") + row.what, error);
    EXPECT_LE(error.mean, 0.01);
    EXPECT_LE(error.most_missing, 0.2);
  }
}

// Polylines that turn: a circle of 2,000 points (joined a pixel or two at a
// time, so that it turns at every joint) against the exact ring, and
// zigzags that turn by 60 and 120 degrees against their exact capsules.
TEST_F(server_smooth_edges, ATurningPolylineCoversItsPixelsAsTheExactOneDoes) {
  struct Row {
    const char* what;
    std::vector<glm::dvec3> points;
    bool ring;  // the exact shape is the circle's ring, else the capsules
    FrameForm form;
  };
  std::vector<glm::dvec3> circle;
  for (int i = 0; i <= 2000; ++i) {
    const double a = 2.0 * std::numbers::pi * i / 2000.0;
    circle.push_back({8.0 * std::cos(a), 8.0 * std::sin(a), 0.0});
  }
  auto zigzag = [](double turn_degrees) {
    std::vector<glm::dvec3> points;
    const double half = turn_degrees / 2.0 * std::numbers::pi / 180.0;
    for (int i = 0; i <= 8; ++i) {
      points.push_back({-8.0 + 2.0 * i * std::cos(half),
                        (i % 2 == 0 ? -1.0 : 1.0) * std::sin(half), 0.0});
    }
    return points;
  };
  const Row rows[] = {
      {"a circle of 2000 points", circle, true, FrameForm::kFull},
      {"a circle of 2000 points, light", circle, true, FrameForm::kLight},
      {"turns of 60 degrees", zigzag(60.0), false, FrameForm::kFull},
      {"turns of 120 degrees", zigzag(120.0), false, FrameForm::kFull},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Scene scene;
    std::vector<PointSample> points;
    for (const glm::dvec3& p : row.points) points.push_back(at(p.x, p.y, p.z));
    Style style;
    style.colour = {100, 60, 20};
    add_polyline(&scene, 1, points, style);
    scene.set_camera(demo_camera());
    std::vector<glm::dvec2> on_screen;
    glm::dvec2 low(1e9), high(-1e9);
    for (const glm::dvec3& p : row.points) {
      on_screen.push_back(pixel_of(scene, p));
      low = glm::min(low, on_screen.back());
      high = glm::max(high, on_screen.back());
    }
    const glm::dvec2 centre = pixel_of(scene, {0.0, 0.0, 0.0});
    const double ring_radius = glm::length(on_screen.front() - centre);
    const double radius = kMinLinePixels / 2.0;
    const Coverage exact = exact_coverage(
        [&](double x, double y) {
          if (row.ring) {
            return std::abs(glm::length(glm::dvec2(x, y) - centre) - ring_radius) <= radius;
          }
          for (std::size_t i = 0; i + 1 < on_screen.size(); ++i) {
            if (segment_distance({x, y}, on_screen[i], on_screen[i + 1]) <= radius) return true;
          }
          return false;
        },
        static_cast<int>(low.x) - 8, static_cast<int>(low.y) - 8,
        static_cast<int>(high.x) + 8, static_cast<int>(high.y) + 8);
    const Error error = edge_error(drawn_coverage(scene, row.form), exact);
    report(std::string("polyline, ") + row.what, error);
    EXPECT_LE(error.mean, 0.01);
    EXPECT_LE(error.most_missing, 0.2);
  }
}

TEST_F(server_smooth_edges, AMarkersRimCoversItsPixelsAsTheExactDiscDoes) {
  struct Row {
    const char* what;
    float size;  // scene units; 0 for the least, 12 pixels
    double diameter_pixels;
  };
  const double per_unit = focal_pixels(kHeight) / 60.0;
  const Row rows[] = {
      {"the least, 12 pixels", 0.0f, kMinMarkerPixels},
      {"2 units, 36 pixels", 2.0f, 2.0 * per_unit},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Scene scene;
    Style style;
    style.option_a = kDrawMarkers;
    style.scalar_c = row.size;
    style.colour = {20, 60, 100};
    const glm::dvec3 centre(0.37, -0.21, 0.0);  // off the pixel grid
    add_polyline(&scene, 1, {at(centre.x, centre.y, centre.z)}, style);
    scene.set_camera(demo_camera());
    const glm::dvec2 c = pixel_of(scene, centre);
    const double radius = row.diameter_pixels / 2.0;
    const Coverage exact = exact_coverage(
        [&](double x, double y) { return glm::length(glm::dvec2(x, y) - c) <= radius; },
        static_cast<int>(c.x - radius) - 8, static_cast<int>(c.y - radius) - 8,
        static_cast<int>(c.x + radius) + 8, static_cast<int>(c.y + radius) + 8);
    const Error error = edge_error(drawn_coverage(scene), exact);
    report(std::string("marker, ") + row.what, error);
    EXPECT_LE(error.mean, 0.01);
    EXPECT_LE(error.most_missing, 0.2);
  }
}

// Arrows square to the line of sight and leaning towards the eye, where
// the discs of the shaft's base and the head's foot show as ellipses.
TEST_F(server_smooth_edges, AnArrowsOutlineCoversItsPixelsAsTheExactArrowDoes) {
  struct Row {
    const char* what;
    glm::dvec3 vector;
    FrameForm form;
  };
  const Row rows[] = {
      {"square to the view", {1.0, 0.35, 0.0}, FrameForm::kFull},
      {"leaning towards the eye", {0.6, 0.3, 0.7}, FrameForm::kFull},
      {"pointing away from the eye", {0.05, 0.03, -0.6}, FrameForm::kFull},
      {"square to the view, light", {1.0, 0.35, 0.0}, FrameForm::kLight},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Scene scene;
    Style style;
    style.option_a = kDrawArrows;
    style.option_b = kValuesVector;
    style.scalar_c = 6.0f;
    style.colour = {100, 100, 10};
    const glm::dvec3 base(-2.1, -0.7, 0.0);
    add_polyline(&scene, 1,
                 {at(base.x, base.y, base.z, 0.0f, static_cast<float>(row.vector.x),
                     static_cast<float>(row.vector.y), static_cast<float>(row.vector.z))},
                 style);
    scene.set_camera(demo_camera());
    const View v = view(scene);
    const glm::dmat4 inverse = glm::inverse(
        projection_matrix(v, static_cast<double>(kWidth) / kHeight) * view_matrix(v));
    const glm::dvec3 arrow = row.vector * 6.0;
    // Round the arrow on the screen: its ends, a head's radius about them.
    const glm::dvec2 ends[2] = {pixel_of(scene, base), pixel_of(scene, base + arrow)};
    const double reach = 0.14 * glm::length(arrow) * focal_pixels(kHeight) / 50.0 + 4.0;
    const glm::dvec2 low = glm::min(ends[0], ends[1]) - reach;
    const glm::dvec2 high = glm::max(ends[0], ends[1]) + reach;
    const Coverage exact = exact_coverage(
        [&](double x, double y) {
          const glm::dvec2 ndc(2.0 * x / kWidth - 1.0, 1.0 - 2.0 * y / kHeight);
          const glm::dvec4 near = inverse * glm::dvec4(ndc, -1.0, 1.0);
          const glm::dvec4 far = inverse * glm::dvec4(ndc, 1.0, 1.0);
          const glm::dvec3 from = glm::dvec3(near) / near.w;
          const glm::dvec3 to = glm::dvec3(far) / far.w;
          return ray_meets_arrow(from, to - from, base, arrow);
        },
        static_cast<int>(low.x), static_cast<int>(low.y), static_cast<int>(high.x) + 1,
        static_cast<int>(high.y) + 1);
    const Error error = edge_error(drawn_coverage(scene, row.form), exact);
    report(std::string("arrow, ") + row.what, error);
    EXPECT_LE(error.mean, 0.01);
    // A single edge's share is not a corner's: the foot of the head and
    // its tip miss at most this much.
    EXPECT_LE(error.most_missing, 0.3);
  }
}

// Two lines crossing, one in front of the other (drawn first or last) or
// both in one plane: wherever the two together cover a pixel, the
// background shows through it no more than where two edges meet, and never
// through one line's edge over the other line.
TEST_F(server_smooth_edges, CrossingLinesLeaveNoSpecks) {
  struct Row {
    const char* what;
    double first_z, second_z;  // of the line drawn first and last
  };
  const Row rows[] = {
      {"the one in front drawn first", 1.0, -1.0},
      {"the one behind drawn first", -1.0, 1.0},
      {"in one plane", 0.0, 0.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Scene scene;
    const glm::dvec3 ends[2][2] = {{{-6, -5, row.first_z}, {6, 5, row.first_z}},
                                   {{-6, 5, row.second_z}, {6, -5, row.second_z}}};
    for (int k = 0; k < 2; ++k) {
      Style style;
      style.colour = k == 0 ? std::array<std::int32_t, 3>{100, 20, 20}
                            : std::array<std::int32_t, 3>{20, 100, 20};
      add_polyline(&scene, k + 1,
                   {at(ends[k][0].x, ends[k][0].y, ends[k][0].z),
                    at(ends[k][1].x, ends[k][1].y, ends[k][1].z)},
                   style);
    }
    scene.set_camera(demo_camera());
    glm::dvec2 a[2], b[2];
    for (int k = 0; k < 2; ++k) {
      a[k] = pixel_of(scene, ends[k][0]);
      b[k] = pixel_of(scene, ends[k][1]);
    }
    const double radius = kMinLinePixels / 2.0;
    const glm::dvec2 low = glm::min(glm::min(a[0], b[0]), glm::min(a[1], b[1])) - 8.0;
    const glm::dvec2 high = glm::max(glm::max(a[0], b[0]), glm::max(a[1], b[1])) + 8.0;
    const Coverage exact = exact_coverage(
        [&](double x, double y) {
          return segment_distance({x, y}, a[0], b[0]) <= radius ||
                 segment_distance({x, y}, a[1], b[1]) <= radius;
        },
        static_cast<int>(low.x), static_cast<int>(low.y), static_cast<int>(high.x),
        static_cast<int>(high.y));
    const Error error = edge_error(drawn_coverage(scene), exact);
    report(std::string("crossing, ") + row.what, error);
    EXPECT_LE(error.mean, 0.01);
    // Two edges that meet in a pixel let a quarter of it through at most.
    EXPECT_LE(error.most_missing, 0.3);
  }
}

}  // namespace

namespace {

// A marker and an arrow sit on a wide line, in front of its middle: their
// edges are blended over the line (pixels of both colours), not cut hard
// against it.
TEST_F(server_smooth_edges, EdgesOfMarkersAndArrowsBlendOverTheLineBehindThem) {
  Scene scene;
  Style line;
  line.colour = {0, 100, 0};
  line.scalar_c = 0.5f;  // 9 pixels wide
  add_polyline(&scene, 1, {at(-8, 0, 0), at(8, 0, 0)}, line);
  add_points(&scene, 2, {at(-2, 0, 0)}, {100, 0, 0});  // 12 pixels
  Style arrow;
  arrow.option_a = kDrawArrows;
  arrow.option_b = kValuesVector;
  arrow.scalar_c = 3.0f;  // a shaft 5 pixels wide, across the line
  arrow.colour = {0, 0, 100};
  add_polyline(&scene, 3, {at(3, -1.5, 0, 0.0f, 0.0f, 1.0f, 0.0f)}, arrow);
  scene.set_camera(demo_camera());
  renderer_->set_scene(scene);
  std::string error;
  const Image image = renderer_->picture(view(scene), kWidth, kHeight, &error);
  ASSERT_EQ(image.width(), kWidth) << error;
  const glm::dvec2 marker = pixel_of(scene, {-2, 0, 0});
  const glm::dvec2 shaft = pixel_of(scene, {3, 0, 0});
  // Pixels over the line's middle (3 pixels each side of it) within two of
  // the marker's rim, or of the shaft's sides, that show both colours.
  std::size_t marker_blends = 0;
  std::size_t arrow_blends = 0;
  for (int y = static_cast<int>(marker.y) - 3; y <= static_cast<int>(marker.y) + 3; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const Rgb c = image.pixel(x, y);
      const glm::dvec2 centre(x + 0.5, y + 0.5);
      const double rim = std::abs(glm::length(centre - marker) - kMinMarkerPixels / 2.0);
      if (rim < 2.0 && c.r > 20 && c.g > 20) ++marker_blends;
      const double side = std::abs(std::abs(centre.x - shaft.x) - 2.7);
      if (side < 2.0 && c.b > 20 && c.g > 20) ++arrow_blends;
    }
  }
  std::printf("[ edges    ] over a line: %zu pixels of the marker's rim blended, "
              "%zu of the arrow's sides\n",
              marker_blends, arrow_blends);
  EXPECT_GE(marker_blends, 6u);
  EXPECT_GE(arrow_blends, 6u);
}

}  // namespace
