// renderer_test.cpp: what the renderer draws for the demonstration scene and
// for the cameras and coordinates that a client may send.

#include "server/renderer.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "demo/demo_scene.h"
#include "scene_client/scene_records.h"

// Found by argument-dependent lookup, so beside Rgb in the global namespace.
void PrintTo(const Rgb& colour, std::ostream* out) {
  *out << "rgb(" << int{colour.r} << ", " << int{colour.g} << ", "
       << int{colour.b} << ")";
}

namespace {

constexpr Rgb kWhite{255, 255, 255};
constexpr double kCentreX = kImageWidth / 2.0;
constexpr double kCentreY = kImageHeight / 2.0;

// Pixels per unit of (lateral offset / depth), from the documented vertical
// field of view; square pixels, so the same across and up.
double focal_pixels() {
  return kCentreY /
         std::tan(kVerticalFieldOfViewDegrees / 2.0 * std::numbers::pi / 180.0);
}

RecordHeader object_settings(std::int32_t id, std::int32_t kind, Rgb colour) {
  RecordHeader header{};
  header.object_id = id;
  header.record_kind = kind;
  header.colour[0] = colour.r;
  header.colour[1] = colour.g;
  header.colour[2] = colour.b;
  return header;
}

void add_object(Scene* scene, std::int32_t id, std::int32_t kind, Rgb colour,
                const std::vector<PointSample>& points) {
  scene->put_object(object_settings(id, kind, colour));
  scene->append_points(scene->find_object(id), points.data(), points.size());
}

PointSample at(double x, double y, double z) {
  return PointSample{static_cast<float>(x), static_cast<float>(y),
                     static_cast<float>(z), 0, 0, 0, 0};
}

CameraRecord camera(std::array<double, 3> eye, std::array<double, 3> target,
                    double near_distance, double far_distance) {
  CameraRecord record{};
  for (int i = 0; i < 3; ++i) {
    record.eye[i] = eye[static_cast<std::size_t>(i)];
    record.target[i] = target[static_cast<std::size_t>(i)];
  }
  record.near_distance = near_distance;
  record.far_distance = far_distance;
  return record;
}

// The demonstration's camera: from 60 above the origin, looking down.
CameraRecord demo_camera() { return camera({0, 0, 60}, {0, 0, 0}, 55, 64); }

Rgb demo_colour(int which) {
  const std::int32_t* c = polyline_settings(which).colour;
  return {static_cast<std::uint8_t>(c[0]), static_cast<std::uint8_t>(c[1]),
          static_cast<std::uint8_t>(c[2])};
}

// The polylines `which` of the demonstration, as the demo sends them.
Scene demo_scene(const std::vector<int>& which = {1, 2, 3}) {
  Scene scene;
  for (int w : which) {
    std::vector<PointSample> samples(kDemoSamplesPerPolyline);
    fill_polyline(w, samples.data());
    add_object(&scene, w, kKindPolyline, demo_colour(w), samples);
  }
  scene.set_camera(demo_camera());
  return scene;
}

// A circle of `radius` about the z axis at height z.
std::vector<PointSample> circle(double radius, double z, int steps = 256) {
  std::vector<PointSample> points;
  for (int i = 0; i <= steps; ++i) {
    const double a = 2.0 * std::numbers::pi * i / steps;
    points.push_back(at(radius * std::cos(a), radius * std::sin(a), z));
  }
  return points;
}

// A pixel's centre (or a preview cell's), in image coordinates.
struct Spot {
  double x;
  double y;
  double radius() const { return std::hypot(x - kCentreX, y - kCentreY); }
  // Which eighth of a turn about the image centre it lies in, 0 ... 7.
  int octant() const {
    const double a = std::atan2(y - kCentreY, x - kCentreX);
    const int o = static_cast<int>(std::floor((a + std::numbers::pi) /
                                              (std::numbers::pi / 4.0)));
    return o % 8;
  }
};

std::vector<Spot> pixels_of(const Image& image, Rgb colour) {
  std::vector<Spot> found;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (image.pixel(x, y) == colour) found.push_back({x + 0.5, y + 0.5});
    }
  }
  return found;
}

std::size_t count_other_than(const Image& image, Rgb colour) {
  std::size_t count = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (!(image.pixel(x, y) == colour)) ++count;
    }
  }
  return count;
}

// Every pixel within [low, high] of the centre, and the ring closed: some
// pixel in each eighth of the turn.
void expect_ring(const std::vector<Spot>& pixels, double low, double high) {
  ASSERT_FALSE(pixels.empty());
  bool octants[8] = {};
  double smallest = 1e9;
  double largest = 0.0;
  for (const Spot& p : pixels) {
    smallest = std::min(smallest, p.radius());
    largest = std::max(largest, p.radius());
    octants[p.octant()] = true;
  }
  EXPECT_GE(smallest, low);
  EXPECT_LE(largest, high);
  for (int o = 0; o < 8; ++o) EXPECT_TRUE(octants[o]) << "octant " << o;
}

// Half the line's width and a little for the pixel grid.
constexpr double kRingTolerance = kLineWidthPixels / 2.0 + 1.0;

TEST(server_renderer, DemoPolylinesAreRingsOfTheProjectedRadius) {
  // Seen from above, each helix is a circle of radius 10 whose depth runs
  // from 60 (z = 0) to 57.48 (z = 2.52): its image a ring between those
  // two projected radii.
  const double outer = focal_pixels() * 10.0 / (60.0 - 2.52);
  const double inner = focal_pixels() * 10.0 / 60.0;
  for (int which = 1; which <= kDemoPolylineCount; ++which) {
    SCOPED_TRACE("polyline " + std::to_string(which));
    const Image image = render_image(demo_scene({which}));
    const std::vector<Spot> ring = pixels_of(image, demo_colour(which));
    expect_ring(ring, inner - kRingTolerance, outer + kRingTolerance);
    // Everything else stays background: a closed line 2 px wide.
    EXPECT_EQ(count_other_than(image, kWhite), ring.size());
    EXPECT_GT(ring.size(),
              static_cast<std::size_t>(2.0 * std::numbers::pi * inner *
                                       kLineWidthPixels * 0.8));
  }
}

TEST(server_renderer, CoincidentPolylinesShowTheLastDrawn) {
  // The demonstration's three polylines share their positions (they differ
  // in the values the server passes through), so at equal depth the one of
  // the highest id shows.
  const Image image = render_image(demo_scene());
  const std::size_t drawn = pixels_of(image, demo_colour(3)).size();
  EXPECT_GT(drawn, 0u);
  EXPECT_EQ(count_other_than(image, kWhite), drawn);
}

TEST(server_renderer, EachObjectShowsInItsColourAtItsDepthsRadius) {
  struct Row {
    std::int32_t id;
    double radius;
    Rgb colour;
  };
  const Row rows[] = {
      {1, 4.0, {10, 10, 10}},
      {2, 7.0, {100, 100, 10}},
      {3, 10.0, {0, 40, 40}},
  };
  Scene scene;
  for (const Row& row : rows) {
    add_object(&scene, row.id, kKindPolyline, row.colour, circle(row.radius, 0));
  }
  scene.set_camera(demo_camera());
  const Image image = render_image(scene);
  std::size_t drawn = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE("id " + std::to_string(row.id));
    const double expected = focal_pixels() * row.radius / 60.0;
    const std::vector<Spot> ring = pixels_of(image, row.colour);
    expect_ring(ring, expected - kRingTolerance, expected + kRingTolerance);
    drawn += ring.size();
  }
  EXPECT_EQ(count_other_than(image, kWhite), drawn);
}

TEST(server_renderer, ColourIntsAreClampedToABytesRange) {
  Scene scene;
  scene.put_object(object_settings(1, kKindPolyline, {}));
  SceneObject* object = scene.find_object(1);
  object->settings.colour[0] = -5;
  object->settings.colour[1] = 300;
  object->settings.colour[2] = 128;
  EXPECT_EQ(object_colour(*object), (Rgb{0, 255, 128}));
}

TEST(server_renderer, EmptySceneIsPlainBackground) {
  struct Row {
    const char* name;
    std::vector<std::uint8_t> background;  // empty: none was set
    Rgb expected;
  };
  const Row rows[] = {
      {"no setBackGround", {}, kWhite},
      {"the first three bytes", {12, 34, 56, 255, 9, 9}, {12, 34, 56}},
      {"black", {0, 0, 0}, {0, 0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Scene scene;
    if (!row.background.empty()) {
      std::array<std::uint8_t, 16> values{};
      std::memcpy(values.data(), row.background.data(), row.background.size());
      scene.set_background(values);
    }
    scene.set_camera(demo_camera());
    const Image image = render_image(scene);
    ASSERT_EQ(image.width(), kImageWidth);
    ASSERT_EQ(image.height(), kImageHeight);
    EXPECT_EQ(count_other_than(image, row.expected), 0u);
  }
}

TEST(server_renderer, CamerasThatSeeNothingOfTheDemo) {
  struct Row {
    const char* name;
    CameraRecord camera;
  };
  const Row rows[] = {
      {"looking away", camera({0, 0, 60}, {0, 0, 120}, 55, 64)},
      {"looking sideways", camera({0, 0, 60}, {100, 0, 60}, 1, 64)},
      {"near beyond the scene", camera({0, 0, 60}, {0, 0, 0}, 61, 64)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Scene scene = demo_scene();
    scene.set_camera(row.camera);
    EXPECT_EQ(count_other_than(render_image(scene), kWhite), 0u);
  }
}

TEST(server_renderer, FarDoesNotClip) {
  Scene scene = demo_scene();
  scene.set_camera(camera({0, 0, 60}, {0, 0, 0}, 55, 10));
  EXPECT_EQ(render_image(scene).bytes(), render_image(demo_scene()).bytes());
}

TEST(server_renderer, NearPlaneCutsTheNearerPartOfTheHelix) {
  // With near at 59 only the part of the helix below z = 1 is drawn: its
  // projected radius stays within f * 10 / 59.
  Scene scene = demo_scene({3});
  scene.set_camera(camera({0, 0, 60}, {0, 0, 0}, 59, 64));
  const std::vector<Spot> drawn =
      pixels_of(render_image(scene), demo_colour(3));
  ASSERT_FALSE(drawn.empty());
  double largest = 0.0;
  for (const Spot& p : drawn) largest = std::max(largest, p.radius());
  EXPECT_LE(largest, focal_pixels() * 10.0 / 59.0 + kRingTolerance);
  EXPECT_GE(largest, focal_pixels() * 10.0 / 59.0 - kRingTolerance);
}

TEST(server_renderer, SegmentsCrossingTheNearPlaneDrawOnlyWhatIsInFront) {
  // From the origin (in front) to a point 40 behind the eye and 5 to the
  // right: in front of the eye the segment runs right from the centre and
  // leaves the image; projecting the point behind the eye as it is would
  // put it on the left.
  const Rgb red{200, 0, 0};
  Scene scene;
  add_object(&scene, 1, kKindPolyline, red, {at(0, 0, 0), at(5, 0, 100)});
  scene.set_camera(camera({0, 0, 60}, {0, 0, 0}, 1, 64));
  const Image image = render_image(scene);
  const std::vector<Spot> drawn = pixels_of(image, red);
  ASSERT_FALSE(drawn.empty());
  for (const Spot& p : drawn) {
    EXPECT_GE(p.x, kCentreX - kRingTolerance);
    EXPECT_LE(std::abs(p.y - kCentreY), kRingTolerance);
  }
  EXPECT_EQ(image.pixel(kImageWidth - 1, kImageHeight / 2), red);

  // Wholly behind the eye: nothing.
  Scene behind;
  add_object(&behind, 1, kKindPolyline, red, {at(0, 0, 70), at(5, 0, 100)});
  behind.set_camera(camera({0, 0, 60}, {0, 0, 0}, 1, 64));
  EXPECT_EQ(count_other_than(render_image(behind), kWhite), 0u);
}

TEST(server_renderer, PointObjectsAreDotsWherePointsProject) {
  // Seen from +z towards the origin with +y up: +x is to the right.
  const Rgb blue{0, 0, 200};
  Scene scene;
  add_object(&scene, 7, kKindPointObject, blue,
             {at(0, 0, 0), at(10, 0, 0), at(0, 10, 0), at(0, 0, 100)});
  scene.set_camera(demo_camera());
  const Image image = render_image(scene);
  const int offset = static_cast<int>(std::floor(focal_pixels() * 10.0 / 60.0));
  const int cx = kImageWidth / 2;
  const int cy = kImageHeight / 2;
  EXPECT_EQ(image.pixel(cx, cy), blue);
  EXPECT_EQ(image.pixel(cx + offset, cy), blue);
  EXPECT_EQ(image.pixel(cx, cy - offset), blue);
  EXPECT_EQ(image.pixel(cx - offset, cy), kWhite);
  EXPECT_EQ(image.pixel(cx, cy + offset), kWhite);
  // Three dots of the documented size; the point behind the eye is not
  // drawn at all.
  const double dot_area =
      std::numbers::pi * kDotDiameterPixels * kDotDiameterPixels / 4.0;
  const double drawn = static_cast<double>(pixels_of(image, blue).size());
  EXPECT_NEAR(drawn, 3.0 * dot_area, 3.0 * dot_area * 0.35);
}

TEST(server_renderer, NearerObjectsHideFartherOnesWhateverTheirOrder) {
  // Object 1 crosses 3 nearer to the eye than object 2, which is drawn
  // later; both lie beyond the near plane at 55.
  const Rgb near_colour{200, 0, 0};
  const Rgb far_colour{0, 0, 200};
  Scene scene;
  add_object(&scene, 1, kKindPolyline, near_colour,
             {at(-5, 0, 3), at(5, 0, 3)});
  add_object(&scene, 2, kKindPolyline, far_colour, {at(0, -5, 0), at(0, 5, 0)});
  scene.set_camera(demo_camera());
  const Image image = render_image(scene);
  EXPECT_EQ(image.pixel(kImageWidth / 2, kImageHeight / 2), near_colour);
  EXPECT_EQ(image.pixel(kImageWidth / 2, kImageHeight / 2 - 40), far_colour);
}

TEST(server_renderer, CamerasWithoutADirectionUseTheRecordDefaults) {
  // A circle of radius 100 about the defaults' target (10, 10, 0), which
  // the default camera sees from 1000.
  Scene scene;
  std::vector<PointSample> ring = circle(100.0, 0.0);
  for (PointSample& p : ring) {
    p.x += 10.0f;
    p.y += 10.0f;
  }
  add_object(&scene, 1, kKindPolyline, {0, 0, 0}, ring);
  const Image unset = render_image(scene);
  EXPECT_GT(count_other_than(unset, kWhite), 0u);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  CameraRecord defaults{};
  fill_camera_defaults(&defaults, 0);
  struct Row {
    const char* name;
    CameraRecord camera;
  };
  const Row rows[] = {
      {"the record's defaults", defaults},
      {"eye at the target", camera({0, 0, 60}, {0, 0, 60}, 55, 64)},
      {"eye not a number", camera({nan, 0, 60}, {0, 0, 0}, 55, 64)},
      {"target infinite", camera({0, 0, 60}, {0, inf, 0}, 55, 64)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    scene.set_camera(row.camera);
    EXPECT_EQ(render_image(scene).bytes(), unset.bytes());
  }
}

TEST(server_renderer, LookingAlongTheYAxisTakesZAsUp) {
  const Rgb green{0, 150, 0};
  Scene scene;
  add_object(&scene, 1, kKindPointObject, green, {at(0, 0, 10)});
  scene.set_camera(camera({0, 60, 0}, {0, 0, 0}, 1, 100));
  const std::vector<Spot> drawn = pixels_of(render_image(scene), green);
  ASSERT_FALSE(drawn.empty());
  const double above = focal_pixels() * 10.0 / 60.0;
  for (const Spot& p : drawn) {
    EXPECT_NEAR(kCentreY - p.y, above, kDotDiameterPixels);
    EXPECT_NEAR(p.x, kCentreX, kDotDiameterPixels);
  }
}

TEST(server_renderer, ATinyEyeTargetDistanceStillGivesADirection) {
  // 1e-310 is a subnormal double, whose inverse is infinite.
  const Rgb blue{0, 0, 200};
  Scene scene;
  add_object(&scene, 1, kKindPointObject, blue, {at(10, 0, -60)});
  scene.set_camera(camera({0, 0, 1e-310}, {0, 0, 0}, 1, 100));
  const Image image = render_image(scene);
  const int right = static_cast<int>(focal_pixels() * 10.0 / 60.0);
  EXPECT_EQ(image.pixel(kImageWidth / 2 + right, kImageHeight / 2), blue);
}

TEST(server_renderer, OddValuesTheDecoderPassesThroughDoNotHarm) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float huge = std::numeric_limits<float>::max();
  const Rgb red{200, 0, 0};

  // A point that is not finite breaks the line: the segments beside it go,
  // the others stay.
  {
    Scene scene;
    add_object(&scene, 1, kKindPolyline, red,
               {at(-10, 0, 0), at(-5, 0, 0), PointSample{nan, 0, 0, 0, 0, 0, 0},
                at(5, 0, 0), PointSample{0, inf, 0, 0, 0, 0, 0}, at(0, -10, 0)});
    scene.set_camera(demo_camera());
    const Image image = render_image(scene);
    const int per_unit = static_cast<int>(focal_pixels() / 60.0);
    EXPECT_EQ(image.pixel(kImageWidth / 2 - 7 * per_unit, kImageHeight / 2),
              red);
    EXPECT_EQ(image.pixel(kImageWidth / 2, kImageHeight / 2), kWhite);
  }
  // A segment to the largest float runs to the edge of the image.
  {
    Scene scene;
    add_object(&scene, 1, kKindPolyline, red, {at(0, 0, 0), {huge, 0, 0, 0, 0, 0, 0}});
    scene.set_camera(demo_camera());
    const Image image = render_image(scene);
    EXPECT_EQ(image.pixel(kImageWidth - 1, kImageHeight / 2), red);
    EXPECT_EQ(image.pixel(kImageWidth / 4, kImageHeight / 2), kWhite);
  }
  // Many segments across the whole image from side to side, near the eye
  // and far: the work per segment is bounded by the image, so this ends.
  {
    Scene scene;
    std::vector<PointSample> zigzag;
    for (int i = 0; i < 2000; ++i) {
      const float side = (i % 2 == 0) ? huge : -huge;
      zigzag.push_back({side, side / 3.0f, (i % 3 == 0) ? 59.9f : -huge, 0, 0,
                        0, 0});
    }
    add_object(&scene, 1, kKindPolyline, red, zigzag);
    add_object(&scene, 2, kKindPointObject, red, zigzag);
    scene.set_camera(demo_camera());
    EXPECT_GT(count_other_than(render_image(scene), kWhite), 0u);
    EXPECT_EQ(render_preview(scene).size(),
              static_cast<std::size_t>(kPreviewRows));
  }
  // Cameras at the ends of the double range, with a near that is zero,
  // negative or not a number: some frame or none, but no crash.
  const double dnan = std::numeric_limits<double>::quiet_NaN();
  const double big = std::numeric_limits<double>::max();
  const CameraRecord cameras[] = {
      camera({big, big, big}, {-big, -big, -big}, 1, 1),
      camera({0, 0, 1e-300}, {0, 0, 0}, 0, 0),
      camera({0, 0, 1e-310}, {0, 0, 0}, 1e-320, 0),
      camera({0, 0, 60}, {0, 0, 0}, -5, dnan),
      camera({0, 0, 60}, {0, 0, 0}, dnan, 64),
      camera({0, 0, 60}, {0, 0, 0}, big, big),
  };
  for (const CameraRecord& c : cameras) {
    Scene scene = demo_scene();
    scene.set_camera(c);
    const Image image = render_image(scene);
    EXPECT_EQ(image.bytes().size(),
              static_cast<std::size_t>(kImageWidth * kImageHeight * 3));
  }
}

TEST(server_renderer, NearThatIsNotAPositiveNumberStillShowsTheScene) {
  const double dnan = std::numeric_limits<double>::quiet_NaN();
  for (double near_distance : {0.0, -5.0, dnan}) {
    SCOPED_TRACE(near_distance);
    Scene scene = demo_scene();
    scene.set_camera(camera({0, 0, 60}, {0, 0, 0}, near_distance, 64));
    EXPECT_EQ(render_image(scene).bytes(), render_image(demo_scene()).bytes());
  }
}

TEST(server_renderer, PreviewShowsTheRingInTheLastDrawnObjectsMark) {
  const std::vector<std::string> rows = render_preview(demo_scene());
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kPreviewRows));
  // Each character stands for 10 x 20 pixels of the image's frame.
  const double cell_width = kImageWidth / double{kPreviewColumns};
  const double cell_height = kImageHeight / double{kPreviewRows};
  const double inner = focal_pixels() * 10.0 / 60.0;
  const double outer = focal_pixels() * 10.0 / (60.0 - 2.52);
  std::vector<Spot> marked;
  for (std::size_t y = 0; y < rows.size(); ++y) {
    ASSERT_EQ(rows[y].size(), static_cast<std::size_t>(kPreviewColumns));
    for (std::size_t x = 0; x < rows[y].size(); ++x) {
      const char c = rows[y][x];
      if (c == ' ') continue;
      EXPECT_EQ(c, preview_mark(2)) << "row " << y << " column " << x;
      // The cell's centre, in image pixels.
      marked.push_back({(static_cast<double>(x) + 0.5) * cell_width,
                        (static_cast<double>(y) + 0.5) * cell_height});
    }
  }
  expect_ring(marked, inner - cell_height, outer + cell_height);

  for (const std::string& row : render_preview(Scene{})) {
    EXPECT_EQ(row, std::string(kPreviewColumns, ' '));
  }
}

TEST(server_renderer, PreviewLinesNameEachMarksObject) {
  // Three circles apart, and the demonstration, whose first two polylines
  // lie under the third.
  Scene apart;
  for (std::int32_t id = 1; id <= 3; ++id) {
    add_object(&apart, id, kKindPolyline, {}, circle(3.0 * id, 0));
  }
  apart.set_camera(demo_camera());
  struct Row {
    const char* name;
    Scene scene;
    std::string legend;
  };
  const Row rows[] = {
      {"apart", apart,
       "preview, 64 x 24 characters: '#' id 1, '*' id 2, 'o' id 3"},
      {"coincident", demo_scene(),
       "preview, 64 x 24 characters: '#' id 1 not seen, '*' id 2 not seen, "
       "'o' id 3"},
      {"empty", Scene{}, "preview, 64 x 24 characters"},
  };
  const std::string edge = "+" + std::string(kPreviewColumns, '-') + "+";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<std::string> lines = preview_lines(row.scene);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kPreviewRows) + 3);
    EXPECT_EQ(lines[0], row.legend);
    EXPECT_EQ(lines[1], edge);
    EXPECT_EQ(lines.back(), edge);
    const std::vector<std::string> preview = render_preview(row.scene);
    for (std::size_t i = 0; i < preview.size(); ++i) {
      EXPECT_EQ(lines[i + 2], "|" + preview[i] + "|");
    }
  }
  // The marks repeat past the tenth object.
  EXPECT_EQ(preview_mark(0), preview_mark(10));
  EXPECT_NE(preview_mark(0), preview_mark(1));
}

}  // namespace
