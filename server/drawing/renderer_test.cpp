// renderer_test.cpp: small known scenes drawn with OpenGL into a headless
// context and checked by their pixels: the background, each object's
// colour where it passes, the clip planes, markers, arrows, the colour
// map's ends, depth, the camera's fallbacks, odd coordinates, a scene at
// the size limit, and the preview read from the ids picture.

#include "server/drawing/renderer.h"

#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/drawing/gl_context.h"
#include "server/drawing/headless_renderer_test.h"
#include "server/drawing/preview.h"
#include "server/test_scenes.h"

// Found by argument-dependent lookup, so beside Rgb in the global namespace.
void PrintTo(const Rgb& colour, std::ostream* out) {
  *out << "rgb(" << int{colour.r} << ", " << int{colour.g} << ", "
       << int{colour.b} << ")";
}

namespace {

using test_scenes::add_points;
using test_scenes::add_polyline;
using test_scenes::at;
using test_scenes::camera;
using test_scenes::demo_camera;
using test_scenes::Style;

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr double kCentreX = kWidth / 2.0;
constexpr double kCentreY = kHeight / 2.0;

// Pixels per unit of offset / depth in a picture 480 tall.
double focal() { return focal_pixels(kHeight); }

bool close_to(Rgb a, Rgb b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance;
}

// Shading darkens a line or marker towards its edge; at its middle it is
// within this of its colour.
constexpr int kMiddleTolerance = 12;

Rgb percent(std::array<std::int32_t, 3> c) {
  ObjectSettings settings;
  settings.colour = c;
  return object_colour(settings);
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

// Whether some pixel within `reach` of (x, y) is within `tolerance` of the
// colour.
bool shows_near(const Image& image, double x, double y, Rgb colour,
                int tolerance = kMiddleTolerance, int reach = 2) {
  const int cx = static_cast<int>(std::floor(x));
  const int cy = static_cast<int>(std::floor(y));
  for (int dy = -reach; dy <= reach; ++dy) {
    for (int dx = -reach; dx <= reach; ++dx) {
      const int px = cx + dx;
      const int py = cy + dy;
      if (px < 0 || py < 0 || px >= image.width() || py >= image.height()) {
        continue;
      }
      if (close_to(image.pixel(px, py), colour, tolerance)) return true;
    }
  }
  return false;
}

Rgb at_pixel(const Image& image, double x, double y) {
  return image.pixel(static_cast<int>(std::floor(x)),
                     static_cast<int>(std::floor(y)));
}

std::vector<PointSample> circle(double radius, double z, int steps = 256) {
  std::vector<PointSample> points;
  for (int i = 0; i <= steps; ++i) {
    const double a = 2.0 * std::numbers::pi * i / steps;
    points.push_back(at(radius * std::cos(a), radius * std::sin(a), z));
  }
  return points;
}

Style line_in(std::array<std::int32_t, 3> colour, float width = 0.0f) {
  Style style;
  style.colour = colour;
  style.scalar_c = width;
  return style;
}

class server_renderer : public HeadlessRendererTest {
 protected:
  // The scene alone: the drawing aids have tests of their own, and the
  // demonstration's picture is checked with them as the server draws it.
  void SetUp() override {
    HeadlessRendererTest::SetUp();
    if (HasFatalFailure()) return;
    renderer_->set_aids(DrawAids::none());
  }

  // The scene as its camera sees it.
  static Image draw(const Scene& scene, int width = kWidth,
                    int height = kHeight) {
    renderer_->set_scene(scene);
    std::string error;
    const Image image = renderer_->picture(
        view_of_camera(scene.camera()).view, width, height, &error);
    EXPECT_EQ(image.width(), width) << error;
    return image;
  }

  static Image ids(const Scene& scene) {
    renderer_->set_scene(scene);
    std::string error;
    return renderer_->id_picture(view_of_camera(scene.camera()).view,
                                 kPreviewPictureWidth, kPreviewPictureHeight,
                                 &error);
  }

};


// The rows a picture file is written from, read back band by band from
// the top, are the picture's, at a height that ends in a part band.
TEST_F(server_renderer, RowsReadBackFromTheTopAreThePictures) {
  const Scene scene = test_scenes::demo_scene({1, 2, 3});
  const int width = 250;
  const int height = 3 * kReadRows + 17;
  const Image picture = draw(scene, width, height);
  std::string error;
  ASSERT_TRUE(renderer_->draw_frame(view_of_camera(scene.camera()).view, width, height,
                                    FrameForm::kFull, &error))
      << error;
  std::vector<std::uint8_t> rows;
  const std::size_t row_bytes = static_cast<std::size_t>(width) * 3;
  EXPECT_TRUE(renderer_->read_rows([&](const std::uint8_t* rgb) {
    rows.insert(rows.end(), rgb, rgb + row_bytes);
    return true;
  }));
  ASSERT_EQ(rows.size(), picture.bytes().size());
  EXPECT_TRUE(rows == picture.bytes());
  // A row sink that stops is not handed more rows.
  int handed = 0;
  EXPECT_FALSE(renderer_->read_rows([&](const std::uint8_t*) { return ++handed < 5; }));
  EXPECT_EQ(handed, 5);
}

TEST_F(server_renderer, EmptySceneIsPlainBackground) {
  struct Row {
    const char* what;
    bool set_background;
    std::array<std::uint8_t, 16> background;
    Rgb expected;
  };
  const Row rows[] = {
      {"the default", false, {}, kDefaultBackground},
      {"setBackGround's first three bytes", true, {10, 200, 30, 99},
       Rgb{10, 200, 30}},
      {"black", true, {}, Rgb{0, 0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Scene scene;
    if (row.set_background) scene.set_background(row.background);
    scene.set_camera(demo_camera());
    EXPECT_EQ(count_other_than(draw(scene), row.expected), 0u);
  }
}

TEST_F(server_renderer, EachObjectShowsInItsColourWhereItPasses) {
  Scene scene;
  const std::array<std::int32_t, 3> colours[] = {
      {100, 0, 0}, {0, 100, 0}, {0, 0, 100}};
  const double radii[] = {4, 7, 10};
  for (int i = 0; i < 3; ++i) {
    add_polyline(&scene, i + 1, circle(radii[i], 0), line_in(colours[i]));
  }
  scene.set_camera(demo_camera());
  const Image image = draw(scene);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(radii[i]);
    const double r = focal() * radii[i] / 60.0;
    const Rgb colour = percent(colours[i]);
    // Right, left, above and below the centre.
    EXPECT_TRUE(shows_near(image, kCentreX + r, kCentreY, colour));
    EXPECT_TRUE(shows_near(image, kCentreX - r, kCentreY, colour));
    EXPECT_TRUE(shows_near(image, kCentreX, kCentreY - r, colour));
    EXPECT_TRUE(shows_near(image, kCentreX, kCentreY + r, colour));
    // A few pixels off the line is background again.
    EXPECT_EQ(at_pixel(image, kCentreX + r + 6, kCentreY + 0.5),
              kDefaultBackground);
    EXPECT_EQ(at_pixel(image, kCentreX + r - 6, kCentreY + 0.5),
              kDefaultBackground);
  }
  EXPECT_EQ(at_pixel(image, kCentreX, kCentreY), kDefaultBackground);
}

TEST_F(server_renderer, NothingShowsOutsideTheClipPlanes) {
  struct Row {
    const char* what;
    double z;  // of the circle; the eye is at 60
    double near_distance;
    double far_distance;
    bool shows;
  };
  const Row rows[] = {
      {"between the planes", 0, 55, 64, true},
      {"beyond far", -10, 55, 64, false},
      {"beyond far, far moved out", -10, 55, 80, true},
      {"in front of near", 6, 55, 64, false},
      {"in front of near, near moved in", 6, 50, 64, true},
      {"behind the eye", 70, 1, 200, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Scene scene;
    add_polyline(&scene, 1, circle(3, row.z), line_in({100, 0, 0}));
    scene.set_camera(
        camera({0, 0, 60}, {0, 0, 0}, row.near_distance, row.far_distance));
    const std::size_t drawn = count_other_than(draw(scene), kDefaultBackground);
    if (row.shows) {
      EXPECT_GT(drawn, 100u);
    } else {
      EXPECT_EQ(drawn, 0u);
    }
  }
}

TEST_F(server_renderer, ASegmentThroughTheNearPlaneDrawsOnlyItsFrontPart) {
  // From (5, 0, 0), 60 in front of the eye, to (5, 0, 100), 40 behind it.
  // In front of near 1 it runs from 90 pixels right of the centre off the
  // picture's right edge; unclipped, its part behind the eye would come
  // back mirrored on the left.
  Scene scene;
  add_polyline(&scene, 1, {at(5, 0, 0), at(5, 0, 100)}, line_in({100, 0, 0}));
  scene.set_camera(camera({0, 0, 60}, {0, 0, 0}, 1, 200));
  const Image image = draw(scene);
  const Rgb red = percent({100, 0, 0});
  const double start = focal() * 5.0 / 60.0;
  EXPECT_TRUE(shows_near(image, kCentreX + start + 20, kCentreY, red));
  EXPECT_TRUE(shows_near(image, kWidth - 2, kCentreY, red));
  for (int x = 0; x < static_cast<int>(kCentreX + start) - 4; ++x) {
    for (int y = 0; y < kHeight; ++y) {
      ASSERT_EQ(image.pixel(x, y), kDefaultBackground) << x << "," << y;
    }
  }
}

TEST_F(server_renderer, MarkersAreRound) {
  Scene scene;
  add_points(&scene, 1, {at(0, 0, 0)}, {0, 0, 100});
  scene.set_camera(demo_camera());
  const Image image = draw(scene);
  const Rgb blue = percent({0, 0, 100});
  const double radius = kMinMarkerPixels / 2.0;
  // The middle in full colour; inside the radius across and along the
  // diagonal, outside it background.
  EXPECT_TRUE(close_to(at_pixel(image, kCentreX, kCentreY), blue, kMiddleTolerance));
  EXPECT_NE(at_pixel(image, kCentreX + radius - 2, kCentreY), kDefaultBackground);
  EXPECT_NE(at_pixel(image, kCentreX + (radius - 2) / std::sqrt(2.0),
                     kCentreY + (radius - 2) / std::sqrt(2.0)),
            kDefaultBackground);
  EXPECT_EQ(at_pixel(image, kCentreX + radius + 2, kCentreY), kDefaultBackground);
  // A square would reach its corner here; a disc does not.
  EXPECT_EQ(at_pixel(image, kCentreX + radius - 1, kCentreY + radius - 1),
            kDefaultBackground);
}

TEST_F(server_renderer, AnArrowPointsAlongItsVector) {
  // One point at the origin with the vector (1, 0, 0), six scene units per
  // unit: an arrow from the centre 108 pixels to the right, its head the
  // last third.
  Scene scene;
  Style style;
  style.option_a = kDrawArrows;
  style.option_b = kValuesVector;
  style.scalar_c = 6.0f;
  style.colour = {100, 100, 0};
  add_polyline(&scene, 1, {at(0, 0, 0, 0, 1, 0, 0)}, style);
  scene.set_camera(demo_camera());
  const Image image = draw(scene);
  const Rgb yellow = percent({100, 100, 0});
  const double length = focal() * 6.0 / 60.0;
  // Along the shaft and into the head.
  for (double f : {0.15, 0.4, 0.6, 0.8}) {
    EXPECT_TRUE(shows_near(image, kCentreX + f * length, kCentreY, yellow, 40))
        << f;
  }
  // The head is wider than the shaft.
  const double off = 0.1 * length;  // between the shaft's and head's radii
  EXPECT_EQ(at_pixel(image, kCentreX + 0.4 * length, kCentreY + off),
            kDefaultBackground);
  EXPECT_NE(at_pixel(image, kCentreX + 0.72 * length, kCentreY + off),
            kDefaultBackground);
  // Nothing behind the point, nothing past the tip, nothing across.
  EXPECT_EQ(at_pixel(image, kCentreX - 10, kCentreY), kDefaultBackground);
  EXPECT_EQ(at_pixel(image, kCentreX + length + 6, kCentreY), kDefaultBackground);
  EXPECT_EQ(at_pixel(image, kCentreX, kCentreY - 20), kDefaultBackground);
}

TEST_F(server_renderer, TheColourMapsEndsShowWhereTheScalarIsAtItsEnds) {
  Scene scene;
  Style style;
  style.option_b = kValuesScalar;
  style.scalar_c = 0.5f;  // 9 pixels wide at depth 60
  add_polyline(&scene, 1, {at(-8, 0, 0, -3.0f), at(0, 0, 0, 1.0f), at(8, 0, 0, 5.0f)},
               style);
  scene.set_camera(demo_camera());
  const Image image = draw(scene);
  const double end = focal() * 8.0 / 60.0;
  EXPECT_TRUE(shows_near(image, kCentreX - end, kCentreY, kColourMapLow));
  EXPECT_TRUE(shows_near(image, kCentreX, kCentreY, kColourMapMiddle));
  EXPECT_TRUE(shows_near(image, kCentreX + end, kCentreY, kColourMapHigh));
  // The colour bar, at the right edge: the low end at its bottom, the high
  // end at its top.
  bool bar_low = false;
  bool bar_high = false;
  for (int x = kWidth - 60; x < kWidth; ++x) {
    bar_low = bar_low || close_to(image.pixel(x, kHeight * 3 / 4 - 2), kColourMapLow, 8);
    bar_high = bar_high || close_to(image.pixel(x, kHeight / 4 + 2), kColourMapHigh, 8);
  }
  EXPECT_TRUE(bar_low);
  EXPECT_TRUE(bar_high);
  // Its numbers above and below it, in the frame's light grey.
  auto lit_rows = [&image](int from, int to) {
    std::size_t lit = 0;
    for (int y = from; y < to; ++y) {
      for (int x = kWidth - 120; x < kWidth; ++x) {
        if (image.pixel(x, y) == Rgb{200, 200, 200}) ++lit;
      }
    }
    return lit;
  };
  EXPECT_GT(lit_rows(kHeight / 4 - 30, kHeight / 4 - 4), 10u);
  EXPECT_GT(lit_rows(kHeight * 3 / 4 + 4, kHeight * 3 / 4 + 30), 10u);
}

// Two programs' worth of objects on a shared scale, by their pixels: the
// same value shows the same colour on both, different values different
// colours; on their own ranges two constant lines show the same middle.
TEST_F(server_renderer, ObjectsOnOneScaleShareItsColoursAndOnTheirOwnRangesDoNot) {
  struct Row {
    const char* what;
    RangeKind range;
    Rgb upper, lower;
  };
  const Row rows[] = {
      {"one scale", RangeKind::kScale, kColourMapLow, kColourMapHigh},
      {"own ranges", RangeKind::kOwn, kColourMapMiddle, kColourMapMiddle},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Scene scene;
    test_scenes::Owned owned;
    owned.reading = kValuesScalar;
    owned.size = 0.5f;
    owned.colours.range = row.range;
    owned.colours.scale = "s";
    owned.name = "upper";
    std::vector<PointSample> upper;
    std::vector<PointSample> lower;
    for (int i = 0; i <= 16; ++i) {
      upper.push_back(at(-8 + i, 3, 0, 1.0f));   // all 1
      lower.push_back(at(-8 + i, -3, 0, 3.0f));  // all 3
    }
    test_scenes::add_owned(&scene, upper, owned);
    owned.name = "lower";
    test_scenes::add_owned(&scene, lower, owned);
    scene.set_camera(demo_camera());
    const Image image = draw(scene);
    const double off = focal() * 3.0 / 60.0;
    EXPECT_TRUE(shows_near(image, kCentreX, kCentreY - off, row.upper));
    EXPECT_TRUE(shows_near(image, kCentreX, kCentreY + off, row.lower));
    EXPECT_FALSE(shows_near(image, kCentreX, kCentreY - off, kColourMapHigh, 30) &&
                 row.range == RangeKind::kScale);
  }
}

TEST_F(server_renderer, NearerObjectsHideFartherOnesWhateverTheirOrder) {
  for (bool near_first : {true, false}) {
    SCOPED_TRACE(near_first);
    Scene scene;
    const std::vector<PointSample> across = {at(-5, 0, 2), at(5, 0, 2)};
    const std::vector<PointSample> up = {at(0, -5, -2), at(0, 5, -2)};
    add_polyline(&scene, near_first ? 1 : 2, across, line_in({100, 0, 0}, 1.0f));
    add_polyline(&scene, near_first ? 2 : 1, up, line_in({0, 100, 0}, 1.0f));
    scene.set_camera(demo_camera());
    const Image image = draw(scene);
    EXPECT_TRUE(close_to(at_pixel(image, kCentreX, kCentreY), percent({100, 0, 0}),
                     kMiddleTolerance));
    EXPECT_TRUE(shows_near(image, kCentreX, kCentreY - 50, percent({0, 100, 0})));
  }
}

TEST_F(server_renderer, CamerasWithoutADirectionShowWhatTheDefaultCameraShows) {
  Scene unset = test_scenes::demo_scene();
  unset.set_camera(CameraRecord{});
  Scene no_camera;
  for (const auto& [id, object] : unset.objects()) {
    RecordHeader settings{};
    settings.object_id = object.settings.object_id;
    settings.record_kind = object.settings.record_kind;
    no_camera.put_object(settings);
    SceneObject* copy = no_camera.find_object(id);
    *copy = object;
  }
  const Image expected = draw(no_camera);
  EXPECT_GT(count_other_than(expected, kDefaultBackground), 0u);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const CameraRecord cameras[] = {
      camera({0, 0, 60}, {0, 0, 60}, 55, 64),
      camera({nan, 0, 60}, {0, 0, 0}, 55, 64),
      camera({0, 0, 60}, {0, inf, 0}, 55, 64),
  };
  for (const CameraRecord& c : cameras) {
    Scene scene = no_camera;
    scene.set_camera(c);
    EXPECT_EQ(draw(scene).bytes(), expected.bytes());
  }
}

TEST_F(server_renderer, OddValuesTheDecoderPassesThroughDoNotHarm) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float huge = 3e38f;
  // Points that are not finite break the line; huge ones are clipped.
  Scene scene;
  add_polyline(&scene, 1,
               {at(-7, 0, 0), at(-3, 0, 0), PointSample{nan, 0, 0, 0, 0, 0, 0},
                at(3, 0, 0), PointSample{huge, huge, 0, 0, 0, 0, 0},
                PointSample{inf, 0, 0, 0, 0, 0, 0}, at(7, 0, 0)},
               line_in({100, 0, 0}));
  add_polyline(&scene, 2, {at(0, 5, 0), PointSample{-huge, 5, -huge, 0, 0, 0, 0}},
               line_in({0, 100, 0}));
  scene.set_camera(demo_camera());
  const Image image = draw(scene);
  const Rgb red = percent({100, 0, 0});
  const double unit = focal() / 60.0;
  EXPECT_TRUE(shows_near(image, kCentreX - 5 * unit, kCentreY, red));
  // -3 ... 3 is not joined: the point between is not a number.
  EXPECT_EQ(at_pixel(image, kCentreX, kCentreY + 0.5), kDefaultBackground);

  const double dnan = std::numeric_limits<double>::quiet_NaN();
  const double big = 1e300;
  const CameraRecord cameras[] = {
      camera({big, big, big}, {-big, -big, -big}, 1, 1),
      camera({0, 0, 1e-300}, {0, 0, 0}, 0, 0),
      camera({0, 0, 60}, {0, 0, 0}, -5, dnan),
      camera({0, 0, 60}, {0, 0, 0}, dnan, 64),
      camera({0, 0, 60}, {0, 0, 0}, big, big),
  };
  for (const CameraRecord& c : cameras) {
    Scene odd = test_scenes::demo_scene();
    odd.set_camera(c);
    const Image picture = draw(odd);
    EXPECT_EQ(picture.height(), kHeight);
  }
}

TEST_F(server_renderer, NearThatIsNotAPositiveNumberStillShowsTheScene) {
  for (double near_distance : {0.0, -5.0, std::numeric_limits<double>::quiet_NaN()}) {
    Scene scene = test_scenes::demo_scene({1});
    scene.set_camera(camera({0, 0, 60}, {0, 0, 0}, near_distance, 64));
    EXPECT_GT(count_other_than(draw(scene), kDefaultBackground), 1000u)
        << near_distance;
  }
}

TEST_F(server_renderer, ASceneAtTheSizeLimitIsDrawnWithEveryPoint) {
  // 64 rings of 65536 points each: Scene::kMaxPoints in all. One point of
  // the outermost (red) ring, at an index that every 4th point would skip,
  // lies at the centre, inside the innermost ring: its spike shows there
  // only when every point is drawn.
  Scene scene;
  const std::size_t per_object = Scene::kMaxPoints / 64;
  constexpr std::size_t kSpike = 4 * 1000 + 2;
  for (int ring = 0; ring < 64; ++ring) {
    std::vector<PointSample> points(per_object);
    for (std::size_t i = 0; i < per_object; ++i) {
      const double a = 2.0 * std::numbers::pi * static_cast<double>(i) /
                       static_cast<double>(per_object - 1);
      points[i] = at((2 + ring * 0.15) * std::cos(a),
                     (2 + ring * 0.15) * std::sin(a), 0);
    }
    if (ring == 63) points[kSpike] = at(0, 0, 0);
    add_polyline(&scene, ring, points,
                 line_in(ring == 63 ? std::array<std::int32_t, 3>{100, 0, 0}
                                    : std::array<std::int32_t, 3>{0, 100, 0}));
  }
  ASSERT_EQ(scene.point_count(), Scene::kMaxPoints);
  scene.set_camera(demo_camera());
  const Image image = draw(scene);
  EXPECT_EQ(renderer_->draw_list().thinning, 1u);
  EXPECT_EQ(renderer_->draw_list().points, Scene::kMaxPoints);
  EXPECT_TRUE(shows_near(image, kCentreX + focal() * 2.0 / 60.0, kCentreY,
                         percent({0, 100, 0})));
  EXPECT_TRUE(shows_near(image, kCentreX, kCentreY, percent({100, 0, 0})))
      << "the spike of one point in every 4th is not drawn";
}

// Lines go to the driver kLineChunk segments at a time, a draw call for
// each run of objects of one size: objects that straddle a chunk's end,
// change the size within a chunk or end the frame in a part-filled chunk
// each show every segment, in their own colour and width.
TEST_F(server_renderer, LinesShowWholeAcrossTheChunksTheyAreDrawnIn) {
  // Fillers: back and forth along a line, segments far longer than a
  // pixel, so that none is joined with the next.
  const auto filler = [](std::size_t segments, double y) {
    std::vector<PointSample> points;
    for (std::size_t i = 0; i <= segments; ++i) {
      points.push_back(at(i % 2 == 0 ? -2.0 : 2.0, y, 0));
    }
    return points;
  };
  // Upright lines of four segments from y = -2 to 2 at x.
  const auto upright = [](double x) {
    std::vector<PointSample> points;
    for (int y = -2; y <= 2; ++y) points.push_back(at(x, y, 0));
    return points;
  };
  struct Row {
    const char* what;
    double x;
    std::array<std::int32_t, 3> colour;
    float width;  // scene units; 0 the minimum
  };
  const Row rows[] = {
      {"straddles the first chunk's end", -5.0, {100, 0, 0}, 0.0f},
      {"changes the size within the chunk", 5.0, {0, 100, 0}, 0.6f},
      {"the last, in a part-filled chunk", 0.0, {100, 100, 0}, 0.0f},
  };
  Scene scene;
  add_polyline(&scene, 1, filler(kLineChunk - 2, 3.0), line_in({0, 0, 100}));
  add_polyline(&scene, 2, upright(rows[0].x), line_in(rows[0].colour));
  add_polyline(&scene, 3, upright(rows[1].x),
               line_in(rows[1].colour, rows[1].width));
  add_polyline(&scene, 4, filler(kLineChunk, -3.5), line_in({0, 0, 100}));
  add_polyline(&scene, 5, upright(rows[2].x), line_in(rows[2].colour));
  scene.set_camera(demo_camera());
  const Image image = draw(scene);
  const double unit = focal() / 60.0;  // pixels per scene unit at the ring
  EXPECT_TRUE(shows_near(image, kCentreX, kCentreY - 3.0 * unit,
                         percent({0, 0, 100})));
  EXPECT_TRUE(shows_near(image, kCentreX, kCentreY + 3.5 * unit,
                         percent({0, 0, 100})));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Rgb colour = percent(row.colour);
    for (double y : {-1.5, -0.5, 0.5, 1.5}) {
      SCOPED_TRACE(y);
      EXPECT_TRUE(shows_near(image, kCentreX + row.x * unit,
                             kCentreY - y * unit, colour, kMiddleTolerance, 1));
    }
    // Past the minimum width, only the wide line shows.
    const double off = std::max(3.0, 0.4 * row.width * unit);
    const Rgb beside = at_pixel(image, kCentreX + row.x * unit + off,
                                kCentreY - 0.5 * unit);
    if (row.width > 0.0f) {
      EXPECT_TRUE(close_to(beside, colour, 60)) << ::testing::PrintToString(beside);
    } else {
      EXPECT_EQ(beside, kDefaultBackground);
    }
  }
}

TEST_F(server_renderer, TheDemosPictureHasItsThreeRenderingsOnTheRing) {
  renderer_->set_aids(DrawAids{});  // as a picture file has it
  const Image image = draw(test_scenes::demo_scene(), 1280, 960);
  const double f = focal_pixels(960);
  auto pixel_of = [f](std::size_t i) {
    const float t = static_cast<float>(i) / 10.0f;
    const double x = 10.0 * std::sin(static_cast<double>(t));
    const double y = 10.0 * std::cos(static_cast<double>(t));
    const double depth = 60.0 - 0.04 * static_cast<double>(i);
    return glm::dvec2(640.0 + f * x / depth, 480.0 - f * y / depth);
  };
  // The markers (id 3, 6 cos s): the high end at the first point.
  const glm::dvec2 first = pixel_of(0);
  EXPECT_TRUE(shows_near(image, first.x, first.y, kColourMapHigh, 24));
  // The arrows (id 2) in yellow: from the first point along (0, 12, 0):
  // up the picture.
  EXPECT_TRUE(shows_near(image, first.x, first.y - 20, Rgb{255, 255, 26}, 40));
  // The line (id 1, 10 sin s), near the low end between the first points.
  const glm::dvec2 second = pixel_of(1);
  EXPECT_TRUE(shows_near(image, (first.x + second.x) / 2,
                         (first.y + second.y) / 2, kColourMapLow, 24));
  EXPECT_EQ(at_pixel(image, 640, 480), kDefaultBackground);
}

TEST_F(server_renderer, PreviewShowsTheRingAndNamesEachMark) {
  const Scene scene = test_scenes::demo_scene();
  const std::vector<std::string> lines = preview_lines(scene, ids(scene));
  ASSERT_EQ(lines.size(), 2u + kPreviewRows + 1u);
  EXPECT_EQ(lines[0], "preview, 64 x 24 characters: '#' id 1, '*' id 2, 'o' id 3");
  EXPECT_EQ(lines[1], "+" + std::string(64, '-') + "+");
  // The ring: its top row a few rows below the frame, the middle empty.
  const std::string& middle = lines[2 + kPreviewRows / 2];
  EXPECT_EQ(middle.size(), 66u);
  EXPECT_EQ(middle[1 + 32], ' ');
  EXPECT_NE(middle.find_first_not_of(" |"), std::string::npos);
  EXPECT_NE(lines[2 + 3].find_first_not_of(" |"), std::string::npos);
  EXPECT_EQ(lines[2].find_first_not_of(" |"), std::string::npos);

  // Out of view: not seen.
  Scene away = scene;
  away.set_camera(camera({0, 0, 60}, {0, 0, 120}, 55, 64));
  const std::vector<std::string> blank = preview_lines(away, ids(away));
  EXPECT_EQ(blank[0],
            "preview, 64 x 24 characters: '#' id 1 not seen, '*' id 2 not "
            "seen, 'o' id 3 not seen");
  for (std::size_t row = 2; row < 2 + kPreviewRows; ++row) {
    EXPECT_EQ(blank[row], "|" + std::string(64, ' ') + "|");
  }
}

TEST_F(server_renderer, ASegmentWithAnEndBehindTheEyeDrawsOnlyItsFrontPart) {
  // Both orders of the ends: from (5, 0, 0), 60 in front of the eye, to
  // (5, 0, 100), 40 behind it, and back. In front of near 1 the segment
  // runs from 90 pixels right of the centre off the picture's right edge;
  // its part behind the eye, unclipped, would come back mirrored on the
  // left, and an end clipped wrongly would leave the front part short.
  for (bool front_first : {true, false}) {
    SCOPED_TRACE(front_first ? "the front end first" : "the end behind the eye first");
    Scene scene;
    std::vector<PointSample> ends = {at(5, 0, 0), at(5, 0, 100)};
    if (!front_first) std::swap(ends[0], ends[1]);
    add_polyline(&scene, 1, ends, line_in({100, 0, 0}));
    scene.set_camera(camera({0, 0, 60}, {0, 0, 0}, 1, 200));
    const Image image = draw(scene);
    const Rgb red = percent({100, 0, 0});
    const double start = focal() * 5.0 / 60.0;
    EXPECT_TRUE(shows_near(image, kCentreX + start + 20, kCentreY, red));
    EXPECT_TRUE(shows_near(image, kCentreX + 160, kCentreY, red));
    EXPECT_TRUE(shows_near(image, kWidth - 2, kCentreY, red));
    std::size_t stray = 0;
    for (int x = 0; x < static_cast<int>(kCentreX + start) - 4; ++x) {
      for (int y = 0; y < kHeight; ++y) {
        if (!(image.pixel(x, y) == kDefaultBackground)) ++stray;
      }
    }
    EXPECT_EQ(stray, 0u) << "pixels drawn left of the segment's front end";
  }
}

TEST_F(server_renderer, MarkersShowOverALineThroughThemWhateverTheIdOrder) {
  // A wide red line (18 pixels at depth 60) slanting in depth through a
  // blue marker (12 pixels): on the marker's right the line is nearer than
  // its centre, yet the marker shows whole; the line shows past it.
  for (bool marker_first : {true, false}) {
    SCOPED_TRACE(marker_first ? "marker id first" : "line id first");
    Scene scene;
    add_points(&scene, marker_first ? 1 : 2, {at(0, 0, 0)}, {0, 0, 100});
    add_polyline(&scene, marker_first ? 2 : 1, {at(-5, 0, -5), at(5, 0, 5)},
                 line_in({100, 0, 0}, 1.0f));
    scene.set_camera(demo_camera());
    const Image image = draw(scene);
    const Rgb red = percent({100, 0, 0});
    // Blue across the marker (shaded towards its edge), no red in it.
    for (double dx : {-3.0, 0.0, 3.0}) {
      const Rgb seen = at_pixel(image, kCentreX + dx + 0.5, kCentreY + 0.5);
      EXPECT_GT(seen.b, 100) << "dx " << dx << ": " << testing::PrintToString(seen);
      EXPECT_LT(seen.r, 60) << "dx " << dx << ": " << testing::PrintToString(seen);
    }
    EXPECT_TRUE(shows_near(image, kCentreX + 30, kCentreY, red));
    EXPECT_TRUE(shows_near(image, kCentreX - 30, kCentreY, red));
  }
}

// The triad's centre and its axes' tips in a kWidth x kHeight picture.
constexpr double kTriadX = kWidth - kTriadMargin;
constexpr double kTriadY = kHeight - kTriadMargin;

TEST_F(server_renderer, TheTriadShowsTheWorldsAxesAsTheViewTurnsThem) {
  struct Row {
    const char* what;
    CameraRecord camera;
    // Where each axis's tip lands, in pixels from the triad's centre.
    glm::dvec2 tips[3];
  };
  const double l = kTriadLength;
  const Row rows[] = {
      // Looking down -z with +y up: x right, y up, z at the eye.
      {"from +z", camera({0, 0, 60}, {0, 0, 0}, 1, 200),
       {{l, 0}, {0, -l}, {0, 0}}},
      // Looking along -x with +y up: right is -z; x at the eye.
      {"from +x", camera({60, 0, 0}, {0, 0, 0}, 1, 200),
       {{0, 0}, {0, -l}, {-l, 0}}},
      // Looking down -y with +z up: right is -x.
      {"from +y", camera({0, 60, 0}, {0, 0, 0}, 1, 200),
       {{-l, 0}, {0, 0}, {0, -l}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Scene scene;
    scene.set_camera(row.camera);
    renderer_->set_aids({true, false, false});
    const Image image = draw(scene);
    for (int axis = 0; axis < 3; ++axis) {
      const glm::dvec2 tip = row.tips[axis];
      if (tip == glm::dvec2(0.0)) continue;  // towards the eye: a dot
      SCOPED_TRACE(axis);
      EXPECT_TRUE(shows_near(image, kTriadX + tip.x, kTriadY + tip.y,
                             kTriadColours[axis], 4, 1));
      // Halfway along it, too: a band from the centre.
      EXPECT_TRUE(shows_near(image, kTriadX + tip.x / 2, kTriadY + tip.y / 2,
                             kTriadColours[axis], 4, 1));
    }
    // The axis towards the eye is drawn last: its colour at the centre.
    for (int axis = 0; axis < 3; ++axis) {
      if (row.tips[axis] == glm::dvec2(0.0)) {
        EXPECT_TRUE(shows_near(image, kTriadX, kTriadY, kTriadColours[axis], 4, 1));
      }
    }
    // Nothing but the triad: the rest of the picture is background.
    std::size_t outside = 0;
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const bool near_triad = std::abs(x - kTriadX) <= l + 4 &&
                                std::abs(y - kTriadY) <= l + 4;
        if (!near_triad && !(image.pixel(x, y) == kDefaultBackground)) ++outside;
      }
    }
    EXPECT_EQ(outside, 0u);
    // Without the aid, no triad.
    renderer_->set_aids(DrawAids::none());
    EXPECT_EQ(count_other_than(draw(scene), kDefaultBackground), 0u);
  }
}

TEST_F(server_renderer, TheGroundGridLiesUnderTheSceneAtItsLowestY) {
  // Two markers span x and z from -10 to 10, y from 0 to 5: a grid of
  // spacing 2 on the plane y = 0. Seen from 60 above (up +z, so right is
  // -x), its lines are 36 pixels apart through the picture's middle.
  Scene scene;
  add_points(&scene, 1, {at(-10, 0, -10), at(10, 5, 10)}, {100, 100, 0});
  scene.set_camera(camera({0, 60, 0}, {0, 0, 0}, 1, 200));
  EXPECT_DOUBLE_EQ(grid_step(20.0), 2.0);
  const double unit = focal() / 60.0;
  auto pixel_of = [&](double x, double z) {
    return glm::dvec2(kCentreX - x * unit, kCentreY - z * unit);
  };
  auto lit = [](Rgb c) { return !(c == kDefaultBackground); };
  auto any_lit_near = [&](const Image& image, glm::dvec2 p) {
    for (int dx = -1; dx <= 1; ++dx) {
      for (int dy = -1; dy <= 1; ++dy) {
        if (lit(at_pixel(image, p.x + dx, p.y + dy))) return true;
      }
    }
    return false;
  };
  renderer_->set_aids({false, true, false});
  const Image grid = draw(scene);
  // On lines x = -4, 2 and z = 6, between the crossings; inside a cell
  // nothing; past the scene's extent nothing.
  EXPECT_TRUE(any_lit_near(grid, pixel_of(-4, 1)));
  EXPECT_TRUE(any_lit_near(grid, pixel_of(2, -3)));
  EXPECT_TRUE(any_lit_near(grid, pixel_of(-7, 6)));
  EXPECT_TRUE(any_lit_near(grid, pixel_of(10, 9)));
  EXPECT_FALSE(any_lit_near(grid, pixel_of(1, 1)));
  EXPECT_FALSE(any_lit_near(grid, pixel_of(-5, 7)));
  EXPECT_FALSE(any_lit_near(grid, pixel_of(13, 0)));
  EXPECT_FALSE(any_lit_near(grid, pixel_of(0, -13)));
  // In the grid's colour where two lines cross.
  EXPECT_TRUE(shows_near(grid, pixel_of(4, 4).x, pixel_of(4, 4).y, kGridColour, 10, 1));
  renderer_->set_aids(DrawAids::none());
  const Image plain = draw(scene);
  EXPECT_FALSE(any_lit_near(plain, pixel_of(-4, 1)));
  EXPECT_FALSE(any_lit_near(plain, pixel_of(4, 4)));
}

TEST_F(server_renderer, TheDepthCueDimsWhatLiesFartherTowardsTheBackground) {
  // Two white lines, 10 pixels wide: one 50 in front of the eye, one 70;
  // two markers likewise. With the cue, the nearest drawn depth (50) keeps
  // its colour and the far ones fade by (50 / 70)^2 towards the
  // background; without it, both are white.
  Scene scene;
  add_polyline(&scene, 1, {at(-5, 3, 10), at(5, 3, 10)}, line_in({100, 100, 100}, 0.5f));
  add_polyline(&scene, 2, {at(-5, -3, -10), at(5, -3, -10)},
               line_in({100, 100, 100}, 0.5f));
  add_points(&scene, 3, {at(-8, 0, 10), at(8, 0, -10)}, {100, 100, 100});
  scene.set_camera(camera({0, 0, 60}, {0, 0, 0}, 1, 200));
  const double near_y = kCentreY - focal() * 3.0 / 50.0;
  const double far_y = kCentreY + focal() * 3.0 / 70.0;
  const glm::dvec2 near_marker(kCentreX - focal() * 8.0 / 50.0, kCentreY);
  const glm::dvec2 far_marker(kCentreX + focal() * 8.0 / 70.0, kCentreY);
  const double share = std::max<double>(kDepthCueFloor, (50.0 / 70.0) * (50.0 / 70.0));
  auto faded = [share](std::uint8_t c, std::uint8_t background) {
    return background + (c - background) * share;
  };
  const Rgb white{255, 255, 255};
  const Rgb dimmed{static_cast<std::uint8_t>(std::lround(faded(255, kDefaultBackground.r))),
                   static_cast<std::uint8_t>(std::lround(faded(255, kDefaultBackground.g))),
                   static_cast<std::uint8_t>(std::lround(faded(255, kDefaultBackground.b)))};

  renderer_->set_aids({false, false, true});
  const Image cued = draw(scene);
  EXPECT_TRUE(close_to(at_pixel(cued, kCentreX, near_y), white, 4))
      << testing::PrintToString(at_pixel(cued, kCentreX, near_y));
  EXPECT_TRUE(close_to(at_pixel(cued, kCentreX, far_y), dimmed, 6))
      << testing::PrintToString(at_pixel(cued, kCentreX, far_y)) << " against "
      << testing::PrintToString(dimmed);
  EXPECT_TRUE(close_to(at_pixel(cued, near_marker.x, near_marker.y), white, 4));
  EXPECT_TRUE(close_to(at_pixel(cued, far_marker.x, far_marker.y), dimmed, 6))
      << testing::PrintToString(at_pixel(cued, far_marker.x, far_marker.y));

  renderer_->set_aids(DrawAids::none());
  const Image plain = draw(scene);
  EXPECT_TRUE(close_to(at_pixel(plain, kCentreX, near_y), white, 4));
  EXPECT_TRUE(close_to(at_pixel(plain, kCentreX, far_y), white, 4));
  EXPECT_TRUE(close_to(at_pixel(plain, far_marker.x, far_marker.y), white, 4));

  // The preview's ids know no cue: the far line keeps its id colour.
  renderer_->set_aids({true, true, true});
  std::string error;
  const Image ids = renderer_->id_picture(view_of_camera(scene.camera()).view,
                                          kWidth, kHeight, &error);
  EXPECT_EQ(at_pixel(ids, kCentreX, far_y), id_colour(1));
  EXPECT_EQ(at_pixel(ids, kTriadX, kTriadY), Rgb{});
}

TEST_F(server_renderer, ALightFrameShowsTheSceneThinned) {
  // A circle of more points than the light budget: the light frame draws
  // it thinned, the full frame whole, both where the circle is.
  Scene scene;
  add_polyline(&scene, 1, circle(10, 0, static_cast<int>(kLightBudgetPoints * 2)),
               line_in({0, 100, 0}));
  scene.set_camera(demo_camera());
  renderer_->set_scene(scene);
  EXPECT_EQ(renderer_->points_drawn(FrameForm::kFull), kLightBudgetPoints * 2 + 1);
  EXPECT_LE(renderer_->points_drawn(FrameForm::kLight), kLightBudgetPoints + 2);
  EXPECT_GT(renderer_->points_drawn(FrameForm::kLight), kLightBudgetPoints / 2);
  std::string error;
  const View view = view_of_camera(scene.camera()).view;
  const Image light = renderer_->picture(view, kWidth, kHeight, &error, FrameForm::kLight);
  const Image full = renderer_->picture(view, kWidth, kHeight, &error);
  // So many segments a pixel that the last one drawn over a pixel is seldom
  // centred on it: green, shaded somewhere between 60 and 100 %.
  const double r = focal() * 10.0 / 60.0;
  auto green_near = [](const Image& image, double x, double y) {
    for (int dy = -2; dy <= 2; ++dy) {
      for (int dx = -2; dx <= 2; ++dx) {
        const Rgb c = at_pixel(image, x + dx, y + dy);
        if (c.g >= 150 && c.r < 20 && c.b < 20) return true;
      }
    }
    return false;
  };
  for (const Image* image : {&light, &full}) {
    EXPECT_TRUE(green_near(*image, kCentreX + r, kCentreY));
    EXPECT_TRUE(green_near(*image, kCentreX, kCentreY - r));
    EXPECT_TRUE(green_near(*image, kCentreX - r, kCentreY));
  }
  // Both smooth the line's edges: pixels blended of the line (green
  // shaded, red and blue 0) and the background (smooth_edges_test.cpp
  // measures how well).
  std::size_t light_blends = 0;
  std::size_t full_blends = 0;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const Rgb l = light.pixel(x, y);
      const Rgb f = full.pixel(x, y);
      if (!(l == kDefaultBackground) && (l.r != 0 || l.b != 0)) ++light_blends;
      if (!(f == kDefaultBackground) && (f.r != 0 || f.b != 0)) ++full_blends;
    }
  }
  EXPECT_GT(light_blends, 100u);
  EXPECT_GT(full_blends, 100u);
}

// The light list is made with the full one from a scene given by
// reference; from a shared one when the first light frame needs it (and
// again after a new scene); and never without light frames, whose frame
// is then the background.
TEST_F(server_renderer, TheLightListIsMadeWhenALightFrameFirstNeedsIt) {
  const auto ring = [](double radius) {
    auto scene = std::make_shared<Scene>();
    add_polyline(scene.get(), 1,
                 circle(radius, 0, static_cast<int>(kLightBudgetPoints * 2)),
                 line_in({0, 100, 0}));
    scene->set_camera(demo_camera());
    return std::shared_ptr<const Scene>(std::move(scene));
  };
  const View view = view_of_camera(demo_camera()).view;
  const auto green_at = [&](double radius) {
    std::string error;
    const Image light =
        renderer_->picture(view, kWidth, kHeight, &error, FrameForm::kLight);
    const Rgb c = at_pixel(light, kCentreX + focal() * radius / 60.0, kCentreY);
    return c.g >= 150 && c.r < 20 && c.b < 20;
  };
  renderer_->set_scene(*ring(10));
  EXPECT_GT(renderer_->points_drawn(FrameForm::kLight), kLightBudgetPoints / 2);

  renderer_->set_scene(ring(10));
  EXPECT_EQ(renderer_->points_drawn(FrameForm::kLight), 0u);
  EXPECT_TRUE(green_at(10));
  EXPECT_GT(renderer_->points_drawn(FrameForm::kLight), kLightBudgetPoints / 2);
  // A new scene: its own light list, not the last one's.
  renderer_->set_scene(ring(6));
  EXPECT_TRUE(green_at(6));
  EXPECT_FALSE(green_at(10));

  renderer_->set_light_frames(false);
  for (const bool shared : {true, false}) {
    SCOPED_TRACE(shared);
    if (shared) {
      renderer_->set_scene(ring(10));
    } else {
      renderer_->set_scene(*ring(10));
    }
    std::string error;
    EXPECT_EQ(count_other_than(renderer_->picture(view, kWidth, kHeight, &error,
                                                  FrameForm::kLight),
                               kDefaultBackground),
              0u);
    EXPECT_EQ(renderer_->points_drawn(FrameForm::kLight), 0u);
    EXPECT_TRUE(shows_near(renderer_->picture(view, kWidth, kHeight, &error),
                           kCentreX + focal() * 10.0 / 60.0, kCentreY,
                           percent({0, 100, 0}), 60));
  }
  renderer_->set_light_frames(true);
}

TEST_F(server_renderer, ALightFrameJoinsSegmentsOverAWiderReach) {
  // A circle of segments a tenth of a pixel long, fewer points than the
  // light budget, so both forms hold the same segments: the full frame
  // joins them a pixel at a time, the light one three.
  const double r = focal() * 10.0 / 60.0;
  const int steps = static_cast<int>(2.0 * std::numbers::pi * r * 10.0);
  ASSERT_LT(static_cast<std::size_t>(steps), kLightBudgetPoints);
  Scene scene;
  add_polyline(&scene, 1, circle(10, 0, steps), line_in({0, 100, 0}));
  scene.set_camera(demo_camera());
  renderer_->set_scene(scene);
  const View view = view_of_camera(scene.camera()).view;
  std::string error;
  ASSERT_TRUE(renderer_->draw_frame(view, kWidth, kHeight, FrameForm::kFull, &error))
      << error;
  const std::size_t full = renderer_->segments_drawn();
  ASSERT_TRUE(renderer_->draw_frame(view, kWidth, kHeight, FrameForm::kLight, &error))
      << error;
  const std::size_t light = renderer_->segments_drawn();
  const double circumference = 2.0 * std::numbers::pi * r;
  EXPECT_GE(full, static_cast<std::size_t>(circumference / kJoinPixels));
  EXPECT_LE(full, static_cast<std::size_t>(circumference / kJoinPixels * 1.3));
  EXPECT_GE(light, static_cast<std::size_t>(circumference / kLightJoinPixels));
  EXPECT_LE(light, static_cast<std::size_t>(circumference / kLightJoinPixels * 1.3));
}

TEST(server_join_segments, RunsWithinAPixelBecomeOneSegmentAndNothingElseDoes) {
  // The demonstration's camera at 640x480: at depth 60 a pixel is 0.0554
  // scene units.
  View view = view_of_camera(test_scenes::demo_camera()).view;
  view.near_distance = 1.0;
  const glm::mat4 vp(projection_matrix(view, 640.0 / 480.0) * view_matrix(view));
  const glm::vec2 viewport(640.0f, 480.0f);
  const float pixel = static_cast<float>(60.0 / focal_pixels(480));
  auto chain = [](float step, int count, float y = 0.0f) {
    std::vector<Segment> s;
    for (int i = 0; i < count; ++i) {
      const std::uint8_t c = static_cast<std::uint8_t>(i);
      s.push_back({glm::vec3(step * static_cast<float>(i), y, 0.0f),
                   glm::vec3(step * static_cast<float>(i + 1), y, 0.0f),
                   Rgba8{c, 0, 0, 255}, Rgba8{static_cast<std::uint8_t>(c + 1), 0, 0, 255}});
    }
    return s;
  };
  auto join = [&](const std::vector<Segment>& in, float reach = kJoinPixels) {
    std::vector<Segment> out;
    const std::size_t appended = join_short_segments(
        in.data(), in.size(), vp, viewport, 1.0f, reach, &out);
    EXPECT_EQ(appended, out.size());
    return out;
  };
  auto screen_length = [&](const Segment& s) {
    auto at = [&](glm::vec3 p) {
      const glm::vec4 c = vp * glm::vec4(p, 1.0f);
      return glm::vec2(c) / c.w * viewport * 0.5f;
    };
    return glm::length(at(s.b) - at(s.a));
  };

  // 200 segments a tenth of a pixel long: runs of ten (a full frame's
  // reach) or twenty (a light one's), each at most the reach, end to end
  // from the first a to the last b with their colours.
  struct Reach {
    float pixels;
    std::size_t fewest;
    std::size_t most;
  };
  for (const Reach& r : {Reach{kJoinPixels, 19, 23}, Reach{kLightJoinPixels, 9, 12}}) {
    SCOPED_TRACE(r.pixels);
    const std::vector<Segment> in = chain(pixel * 0.1f, 200);
    const std::vector<Segment> out = join(in, r.pixels);
    EXPECT_GE(out.size(), r.fewest);
    EXPECT_LE(out.size(), r.most);
    EXPECT_EQ(out.front().a, in.front().a);
    EXPECT_EQ(out.back().b, in.back().b);
    EXPECT_EQ(out.front().colour_a.r, 0);
    EXPECT_EQ(out.back().colour_b.r, 200);
    for (std::size_t k = 0; k < out.size(); ++k) {
      EXPECT_LE(screen_length(out[k]), r.pixels * 1.001f) << k;
      if (k + 1 < out.size()) {
        EXPECT_EQ(out[k].b, out[k + 1].a) << k;
      }
    }
  }
  // Segments of ten pixels: every one as it was.
  {
    const std::vector<Segment> in = chain(pixel * 10.0f, 20);
    const std::vector<Segment> out = join(in);
    ASSERT_EQ(out.size(), in.size());
    for (std::size_t k = 0; k < out.size(); ++k) {
      EXPECT_EQ(out[k].a, in[k].a);
      EXPECT_EQ(out[k].b, in[k].b);
    }
  }
  // A break in the chain (a point that was not finite) is never bridged,
  // however close its two sides lie.
  {
    std::vector<Segment> in = chain(pixel * 0.1f, 40);
    in.erase(in.begin() + 20);  // segment 19's b is no longer 20's a
    const std::vector<Segment> out = join(in);
    bool ends_at_break = false;
    bool starts_after_break = false;
    for (const Segment& s : out) {
      ends_at_break = ends_at_break || s.b == in[19].b;
      starts_after_break = starts_after_break || s.a == in[20].a;
    }
    EXPECT_TRUE(ends_at_break);
    EXPECT_TRUE(starts_after_break);
  }
  // Segments with an end nearer than near (here behind the eye) stay as
  // they are, and so do their neighbours' ends.
  {
    std::vector<Segment> in = chain(pixel * 0.1f, 30);
    in[10].b.z = 100.0f;
    in[11].a.z = 100.0f;
    const std::vector<Segment> out = join(in);
    std::size_t kept = 0;
    for (const Segment& s : out) {
      if ((s.a == in[10].a && s.b == in[10].b) || (s.a == in[11].a && s.b == in[11].b)) {
        ++kept;
      }
    }
    EXPECT_EQ(kept, 2u);
  }
  // Along the view towards the eye every point lands on the middle pixel;
  // with near at 20 the segments with an end nearer than that (z above 40)
  // stay as they are, for the shader to cut at the plane.
  {
    std::vector<Segment> in;
    for (int i = 0; i < 10; ++i) {
      in.push_back({glm::vec3(0, 0, 5.0f * static_cast<float>(i)),
                    glm::vec3(0, 0, 5.0f * static_cast<float>(i + 1)), Rgba8{},
                    Rgba8{}});
    }
    std::vector<Segment> out;
    join_short_segments(in.data(), in.size(), vp, viewport, 20.0f, kJoinPixels,
                        &out);
    ASSERT_EQ(out.size(), 2u + 1u);  // z 0 ... 40 joined, then 40-45, 45-50
    EXPECT_EQ(out[0].a, in[0].a);
    EXPECT_EQ(out[0].b, in[7].b);
    EXPECT_EQ(out[1].a, in[8].a);
    EXPECT_EQ(out[2].b, in[9].b);
  }
}

}  // namespace

namespace {

// A render that changed only the camera hands over a new snapshot of the
// same objects: the lists read from it and let the older one go. A
// snapshot whose objects changed makes the lists anew.
TEST_F(server_renderer, AnUnchangedSceneIsReadFromItsLatestSnapshot) {
  Scene scene = test_scenes::demo_scene();
  const std::shared_ptr<const Scene> first = scene.snapshot();
  renderer_->set_scene(first);
  const View view = view_of_camera(scene.camera()).view;
  std::string error;
  const Image before = renderer_->picture(view, kWidth, kHeight, &error);
  ASSERT_EQ(before.width(), kWidth) << error;
  const std::size_t drawn = renderer_->points_drawn(FrameForm::kFull);
  ASSERT_EQ(renderer_->picture(view, kWidth, kHeight, &error, FrameForm::kLight).width(),
            kWidth);
  const std::size_t light = renderer_->points_drawn(FrameForm::kLight);
  ASSERT_GT(light, 0u);

  {
    std::shared_ptr<const Scene> again = scene.snapshot();
    renderer_->set_unchanged_scene(again);
    EXPECT_EQ(renderer_->draw_list().scene, again);
  }
  // The lists were kept: the light one, made by the light frame, is still
  // there (a new scene's is made only when a light frame needs it).
  EXPECT_EQ(renderer_->points_drawn(FrameForm::kLight), light);
  EXPECT_EQ(renderer_->picture(view, kWidth, kHeight, &error).bytes(), before.bytes());

  const PointSample more[] = {test_scenes::at(5, 5, 0), test_scenes::at(6, 6, 0)};
  scene.append_points(scene.find_object(1), more, 2);
  const std::shared_ptr<const Scene> changed = scene.snapshot();
  renderer_->set_unchanged_scene(changed);
  EXPECT_EQ(renderer_->draw_list().scene, changed);
  EXPECT_EQ(renderer_->points_drawn(FrameForm::kFull), drawn + 2);
  EXPECT_EQ(renderer_->points_drawn(FrameForm::kLight), 0u);
}

}  // namespace
