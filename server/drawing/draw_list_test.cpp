// draw_list_test.cpp: what the pass-through fields make of an object.

#include "server/drawing/draw_list.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "server/test_scenes.h"

namespace {

using test_scenes::add_points;
using test_scenes::add_polyline;
using test_scenes::at;
using test_scenes::Style;

bool same(Rgba8 a, Rgb b) { return a.r == b.r && a.g == b.g && a.b == b.b; }

// Within a few steps: the first point lies just above the range's bottom.
bool close_to(Rgba8 a, Rgb b) {
  return std::abs(a.r - b.r) <= 4 && std::abs(a.g - b.g) <= 4 &&
         std::abs(a.b - b.b) <= 4;
}

// The object's segments, read a few at a time as a frame reads them.
std::vector<Segment> segments_of(const DrawList& list, const ObjectDraw& object,
                                 std::size_t stretch = 3) {
  std::vector<Segment> all;
  std::vector<Segment> some(stretch);
  LineSegments segments(list, object);
  for (std::size_t n; (n = segments.next(some.data(), stretch)) != 0;) {
    all.insert(all.end(), some.begin(), some.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return all;
}

const ObjectDraw& object_of(const DrawList& list, std::int32_t id) {
  for (const ObjectDraw& object : list.objects) {
    if (object.id == id) return object;
  }
  static const ObjectDraw kNone;
  ADD_FAILURE() << "no object " << id;
  return kNone;
}

TEST(server_draw_list, TheDemosThreePolylinesShowThreeThings) {
  const DrawList list = make_draw_list(test_scenes::demo_scene());
  ASSERT_EQ(list.objects.size(), 3u);

  // 1: a line coloured by value_1 (10 sin s, from 0 up to 10 and back to
  // just below 0), with a colour bar.
  const ObjectDraw& line = object_of(list, 1);
  const std::vector<Segment> segments = segments_of(list, line);
  EXPECT_EQ(line.segments, 63u);
  ASSERT_EQ(segments.size(), 63u);
  EXPECT_TRUE(line.markers.empty());
  EXPECT_TRUE(line.arrows.empty());
  EXPECT_FLOAT_EQ(line.size, 0.02f);
  EXPECT_TRUE(close_to(segments[0].colour_a, kColourMapLow));
  EXPECT_TRUE(same(segments[31].colour_a, kColourMapHigh));  // s = 1.55

  // 2: arrows of (value_2, value_3, value_4) * scalar_c in its colour,
  // 100,100,10 percent: yellow.
  const ObjectDraw& arrows = object_of(list, 2);
  EXPECT_EQ(arrows.segments, 0u);
  EXPECT_TRUE(segments_of(list, arrows).empty());
  EXPECT_TRUE(arrows.markers.empty());
  ASSERT_EQ(arrows.arrows.size(), 64u);
  EXPECT_NEAR(arrows.arrows[0].vector.x, 0.0f, 1e-6);
  EXPECT_NEAR(arrows.arrows[0].vector.y, 12.0f * 0.07f, 1e-5);
  EXPECT_NEAR(arrows.arrows[0].vector.z, 0.0f, 1e-6);
  EXPECT_TRUE(same(arrows.arrows[0].colour, Rgb{255, 255, 26}));

  // 3: markers coloured by its own value_1 (6 cos s: 6 at the first point,
  // the top of its range, about -6 at the last, the bottom).
  const ObjectDraw& markers = object_of(list, 3);
  EXPECT_EQ(markers.segments, 0u);
  EXPECT_TRUE(segments_of(list, markers).empty());
  ASSERT_EQ(markers.markers.size(), 64u);
  EXPECT_TRUE(same(markers.markers[0].colour, kColourMapHigh));
  EXPECT_TRUE(same(markers.markers[63].colour, kColourMapLow));

  ASSERT_EQ(list.bars.size(), 2u);
  EXPECT_EQ(list.bars[0].id, 1);
  EXPECT_EQ(list.bars[1].id, 3);
  EXPECT_FLOAT_EQ(list.bars[1].high, 6.0f);
  EXPECT_EQ(list.background, kDefaultBackground);

  // The positions are relative to the points' median.
  EXPECT_NEAR(list.origin.z, 0.04 * 32, 1e-6);
  const glm::vec3 first = markers.markers[0].centre;
  EXPECT_NEAR(first.y + list.origin.y, 10.0, 1e-5);
  EXPECT_NEAR(first.z + list.origin.z, 0.0, 1e-5);
}

TEST(server_draw_list, OptionsChooseWhatIsDrawn) {
  struct Row {
    std::uint8_t option_a;
    std::uint8_t option_b;
    bool line;
    bool markers;
    bool arrows;
    bool bar;
  };
  const Row rows[] = {
      {1, 0, true, false, false, false},  {2, 0, false, true, false, false},
      {4, 2, false, false, true, false},  {3, 1, true, true, false, true},
      {7, 2, true, true, true, false},    {5, 2, true, false, true, false},
      // Arrows need the vector reading; an object left with nothing to
      // draw is a line.
      {4, 1, true, false, false, true},   {4, 0, true, false, false, false},
      {0, 0, true, false, false, false},  {8, 9, true, false, false, false},
      {0xFF, 2, true, true, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << "option_a " << int{row.option_a}
                                      << " option_b " << int{row.option_b});
    Scene scene;
    Style style;
    style.option_a = row.option_a;
    style.option_b = row.option_b;
    add_polyline(&scene, 1,
                 {at(0, 0, 0, 1, 1, 0, 0), at(1, 0, 0, 2, 0, 1, 0),
                  at(2, 0, 0, 3, 0, 0, 1)},
                 style);
    const DrawList list = make_draw_list(scene);
    ASSERT_EQ(list.objects.size(), 1u);
    EXPECT_EQ(segments_of(list, list.objects[0]).size(), row.line ? 2u : 0u);
    EXPECT_EQ(list.objects[0].markers.size(), row.markers ? 3u : 0u);
    EXPECT_EQ(list.objects[0].arrows.size(), row.arrows ? 3u : 0u);
    EXPECT_EQ(list.bars.size(), row.bar ? 1u : 0u);
  }
}

TEST(server_draw_list, ColoursAndSizes) {
  // Colour ints are percent, clamped.
  ObjectSettings settings;
  settings.colour = {-20, 50, 1000};
  EXPECT_EQ(object_colour(settings), (Rgb{0, 128, 255}));

  // The map's ends and middle; NaN is the middle, out of range is clamped.
  EXPECT_EQ(colour_map(0.0f), kColourMapLow);
  EXPECT_EQ(colour_map(0.5f), kColourMapMiddle);
  EXPECT_EQ(colour_map(1.0f), kColourMapHigh);
  EXPECT_EQ(colour_map(-3.0f), kColourMapLow);
  EXPECT_EQ(colour_map(7.0f), kColourMapHigh);
  EXPECT_EQ(colour_map(std::numeric_limits<float>::quiet_NaN()),
            kColourMapMiddle);

  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Row {
    float scalar_c;
    float size;
    float arrow_length;  // of a vector of length 2
  };
  const Row rows[] = {{0.5f, 0.5f, 1.0f},
                      {0.0f, 0.0f, 2.0f},
                      {-1.0f, 0.0f, 2.0f},
                      {nan, 0.0f, 2.0f}};
  for (const Row& row : rows) {
    Scene scene;
    Style style;
    style.option_a = kDrawLine | kDrawArrows;
    style.option_b = kValuesVector;
    style.scalar_c = row.scalar_c;
    add_polyline(&scene, 1, {at(0, 0, 0, 0, 2, 0, 0), at(1, 0, 0, 0, 0, 2, 0)},
                 style);
    const DrawList list = make_draw_list(scene);
    EXPECT_EQ(list.objects[0].size, row.size);
    EXPECT_FLOAT_EQ(glm::length(list.objects[0].arrows[0].vector),
                    row.arrow_length);
  }

  // A constant scalar is the map's middle.
  Scene constant;
  Style scalar;
  scalar.option_b = kValuesScalar;
  add_polyline(&constant, 1, {at(0, 0, 0, 4), at(1, 0, 0, 4)}, scalar);
  const DrawList constant_list = make_draw_list(constant);
  EXPECT_TRUE(same(segments_of(constant_list, constant_list.objects[0])[0].colour_a,
                   kColourMapMiddle));

  // The background of setBackGround: its first three bytes.
  Scene background;
  background.set_background({10, 20, 30, 40});
  EXPECT_EQ(make_draw_list(background).background, (Rgb{10, 20, 30}));
}

TEST(server_draw_list, PointsThatAreNotFiniteAreLeftOut) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Scene scene;
  Style style;
  style.option_a = kDrawLine | kDrawMarkers;
  style.option_b = kValuesScalar;
  add_polyline(&scene, 1,
               {at(0, 0, 0, 0), at(1, 0, 0, 1), test_scenes::at(2, 0, 0, nan),
                PointSample{inf, 0, 0, 3, 0, 0, 0}, at(4, 0, 0, 4),
                at(5, 0, 0, 5)},
               style);
  add_points(&scene, 2, {PointSample{nan, 0, 0, 0, 0, 0, 0}}, {1, 2, 3});
  const DrawList list = make_draw_list(scene);
  ASSERT_EQ(list.objects.size(), 2u);
  const ObjectDraw& line = list.objects[0];
  // 0-1, 1-2 and 4-5; the infinite point breaks the line.
  EXPECT_EQ(line.segments, 3u);
  const std::vector<Segment> segments = segments_of(list, line, 2);
  ASSERT_EQ(segments.size(), 3u);
  const float starts[] = {0.0f, 1.0f, 4.0f};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_FLOAT_EQ(segments[i].a.x - segments[0].a.x, starts[i]) << i;
    EXPECT_FLOAT_EQ(segments[i].b.x - segments[i].a.x, 1.0f) << i;
  }
  // The point whose scalar is not a number ends the second segment in the
  // object's colour.
  EXPECT_TRUE(same(segments[1].colour_b, Rgb{0, 0, 255}));
  EXPECT_EQ(line.markers.size(), 5u);
  // The scalar that is not a number shows the object's colour.
  EXPECT_TRUE(same(line.markers[2].colour, Rgb{0, 0, 255}));
  // The range ignores it: 0 ... 5.
  EXPECT_FLOAT_EQ(list.bars[0].low, 0.0f);
  EXPECT_FLOAT_EQ(list.bars[0].high, 5.0f);
  EXPECT_TRUE(list.objects[1].markers.empty());
  EXPECT_DOUBLE_EQ(list.bounds_high.x, 5.0);
}

TEST(server_draw_list, ASceneLargerThanTheLightBudgetIsThinnedInTheLightList) {
  Scene scene;
  Style style;
  style.option_a = kDrawLine | kDrawMarkers;
  std::vector<PointSample> points;
  for (std::size_t i = 0; i < kLightBudgetPoints + 10; ++i) {
    points.push_back(at(static_cast<double>(i), 0, 0));
  }
  add_polyline(&scene, 1, points, style);
  const DrawList list = make_draw_list(scene, kLightBudgetPoints);
  EXPECT_EQ(list.thinning, 2u);
  // Every second point and the last.
  ASSERT_EQ(list.objects[0].markers.size(), (kLightBudgetPoints + 10) / 2 + 1);
  EXPECT_FLOAT_EQ(list.objects[0].markers.back().centre.x +
                      static_cast<float>(list.origin.x),
                  static_cast<float>(kLightBudgetPoints + 9));
}

TEST(server_draw_list, PicturesDrawEveryPointUpToTheScenesLimit) {
  // One object of Scene::kMaxPoints points: the list of pictures and full
  // frames keeps every one of them, markers and segments.
  Scene scene;
  Style style;
  style.option_a = kDrawLine | kDrawMarkers;
  std::vector<PointSample> points(Scene::kMaxPoints);
  for (std::size_t i = 0; i < points.size(); ++i) {
    points[i] = at(static_cast<double>(i % 1000), static_cast<double>(i / 1000), 0);
  }
  add_polyline(&scene, 1, points, style);
  ASSERT_EQ(scene.point_count(), Scene::kMaxPoints);
  const DrawList list = make_draw_list(scene);
  EXPECT_EQ(list.thinning, 1u);
  EXPECT_EQ(list.points, Scene::kMaxPoints);
  ASSERT_EQ(list.objects.size(), 1u);
  EXPECT_EQ(list.objects[0].markers.size(), Scene::kMaxPoints);
  EXPECT_EQ(list.objects[0].segments, Scene::kMaxPoints - 1);
}

TEST(server_draw_list, TheLightListKeepsEachObjectsEndsWithinItsBudget) {
  // Three objects: thinning takes every k-th point of each object and its
  // last, so each object may draw two more than its share of the budget.
  struct Row {
    std::size_t points_per_object;
    std::size_t thinning;
  };
  const Row rows[] = {
      {100, 1},                             // under the budget: all drawn
      {kLightBudgetPoints / 3, 1},          // at it
      {kLightBudgetPoints / 3 + 1, 2},      // one past: every second
      {kLightBudgetPoints * 3, 9},          // 9 times the budget
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.points_per_object);
    Scene scene;
    for (int id = 1; id <= 3; ++id) {
      std::vector<PointSample> points;
      for (std::size_t i = 0; i < row.points_per_object; ++i) {
        points.push_back(at(static_cast<double>(i), id, 0));
      }
      add_polyline(&scene, id, points, Style{});
    }
    const DrawList list = make_draw_list(scene, kLightBudgetPoints);
    EXPECT_EQ(list.thinning, row.thinning);
    EXPECT_LE(list.points, kLightBudgetPoints + 2 * 3);
    std::size_t segments = 0;
    for (const ObjectDraw& object : list.objects) {
      const std::vector<Segment> drawn = segments_of(list, object, 1000);
      segments += drawn.size();
      EXPECT_EQ(object.segments, drawn.size());
      // The object's last point is drawn, whatever the thinning.
      EXPECT_FLOAT_EQ(drawn.back().b.x + static_cast<float>(list.origin.x),
                      static_cast<float>(row.points_per_object - 1));
    }
    EXPECT_EQ(segments, list.points - 3);
  }
}

}  // namespace

namespace {

// Every stretch a reader asks for gives the same segments: the pairs of
// consecutive points that are both finite, each end where its point is.
TEST(server_draw_list, ALineGivesTheSameSegmentsWhateverItsReadersStretch) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Scene scene;
  Style scalar;
  scalar.option_b = kValuesScalar;
  std::vector<PointSample> points;
  for (std::size_t i = 0; i < 20; ++i) {
    const double x = static_cast<double>(i);
    points.push_back(at(x, x * x, 0, static_cast<float>(i)));
  }
  for (std::size_t broken : {0u, 5u, 6u, 12u}) points[broken].y = nan;
  add_polyline(&scene, 1, points, scalar);
  add_polyline(&scene, 2, {at(3, 4, 5)}, Style{});                         // a dot
  add_polyline(&scene, 3, {PointSample{nan, 0, 0, 0, 0, 0, 0}}, Style{});  // nothing
  const DrawList list = make_draw_list(scene);
  ASSERT_EQ(list.objects.size(), 3u);

  std::vector<std::pair<std::size_t, std::size_t>> expected;
  for (std::size_t i = 0; i + 1 < points.size(); ++i) {
    if (std::isfinite(points[i].y) && std::isfinite(points[i + 1].y)) {
      expected.push_back({i, i + 1});
    }
  }
  const ObjectDraw& line = list.objects[0];
  EXPECT_EQ(line.segments, expected.size());
  const auto local = [&](std::size_t i) {
    return glm::vec3(glm::dvec3(points[i].x, points[i].y, points[i].z) - list.origin);
  };
  // The range is that of the whole object, 0 ... 19.
  const auto colour = [&](std::size_t i) { return colour_map(points[i].value_1 / 19.0f); };
  for (std::size_t stretch : {1u, 2u, 3u, 7u, 14u, 100u}) {
    SCOPED_TRACE(stretch);
    const std::vector<Segment> segments = segments_of(list, line, stretch);
    ASSERT_EQ(segments.size(), expected.size());
    for (std::size_t s = 0; s < segments.size(); ++s) {
      EXPECT_EQ(segments[s].a, local(expected[s].first)) << s;
      EXPECT_EQ(segments[s].b, local(expected[s].second)) << s;
      EXPECT_TRUE(same(segments[s].colour_a, colour(expected[s].first))) << s;
      EXPECT_TRUE(same(segments[s].colour_b, colour(expected[s].second))) << s;
    }
  }

  const std::vector<Segment> dot = segments_of(list, list.objects[1], 1);
  ASSERT_EQ(dot.size(), 1u);
  EXPECT_EQ(list.objects[1].segments, 1u);
  EXPECT_EQ(dot[0].a, dot[0].b);
  EXPECT_EQ(list.objects[2].segments, 0u);
  EXPECT_TRUE(segments_of(list, list.objects[2], 1).empty());
}

// The list reads its lines from the snapshot it was made of, which later
// changes to the scene leave as it was.
TEST(server_draw_list, ALineIsReadFromTheSnapshotItWasMadeOf) {
  Scene scene;
  add_polyline(&scene, 1, {at(0, 0, 0), at(1, 0, 0), at(2, 0, 0)}, Style{});
  const std::shared_ptr<const Scene> snapshot = scene.snapshot();
  const DrawList list = make_draw_list(snapshot);
  EXPECT_EQ(list.scene, snapshot);
  ASSERT_EQ(list.objects.size(), 1u);
  EXPECT_EQ(list.objects[0].line, &(*snapshot->objects().begin()).second);

  const PointSample more[] = {at(3, 0, 0), at(4, 0, 0)};
  scene.append_points(scene.find_object(1), more, 2);
  EXPECT_EQ(segments_of(list, list.objects[0]).size(), 2u);
}

}  // namespace

namespace {

using test_scenes::add_owned;
using test_scenes::Owned;

const ObjectDraw& drawn(const DrawList& list, ObjectKey key) {
  for (const ObjectDraw& object : list.objects) {
    if (object.id == key) return object;
  }
  static const ObjectDraw kNone;
  ADD_FAILURE() << "no object " << key;
  return kNone;
}

TEST(server_draw_list, TheColourMapsRunThroughTheirStops) {
  struct Row {
    ColourMapId map;
    Rgb low, high;
  };
  const Row rows[] = {
      {ColourMapId::kCoolwarm, kColourMapLow, kColourMapHigh},
      {ColourMapId::kViridis, Rgb{68, 1, 84}, Rgb{253, 231, 37}},
      {ColourMapId::kMagma, Rgb{0, 0, 4}, Rgb{252, 253, 191}},
      {ColourMapId::kGreys, Rgb{0, 0, 0}, Rgb{255, 255, 255}},
      {ColourMapId::kHsv, Rgb{255, 0, 0}, Rgb{255, 0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.map));
    EXPECT_EQ(colour_map(0.0f, row.map), row.low);
    EXPECT_EQ(colour_map(1.0f, row.map), row.high);
    EXPECT_EQ(colour_map(-5.0f, row.map), row.low);  // clamped
    EXPECT_EQ(colour_map(7.0f, row.map), row.high);
  }
  // Between the stops, linear: viridis's middle lies between its fifth
  // and sixth; the hue circle passes green at a third, blue at two.
  EXPECT_EQ(colour_map(0.5f, ColourMapId::kViridis), (Rgb{35, 144, 140}));
  EXPECT_EQ(colour_map(1.0f / 3.0f, ColourMapId::kHsv), (Rgb{0, 255, 0}));
  EXPECT_EQ(colour_map(2.0f / 3.0f, ColourMapId::kHsv), (Rgb{0, 0, 255}));
  EXPECT_EQ(colour_map(0.5f, ColourMapId::kGreys), (Rgb{128, 128, 128}));
}

// Two objects of one owner: values 0 to 1 and 1 to 2.
struct TwoObjects {
  Scene scene;
  ObjectKey low = 0, high = 0;
  explicit TwoObjects(const ColourOptions& colours, std::uint64_t second_owner = 1) {
    Owned a;
    a.name = "a";
    a.reading = kValuesScalar;
    a.colours = colours;
    Owned b = a;
    b.name = "b";
    b.owner = second_owner;
    low = add_owned(&scene, {at(0, 0, 0, 0.0f), at(1, 0, 0, 1.0f)}, a);
    high = add_owned(&scene, {at(0, 1, 0, 1.0f), at(1, 1, 0, 2.0f)}, b);
  }
};

TEST(server_draw_list, ANamedScaleIsOneRangeOverItsObjectsWithOneBar) {
  ColourOptions on_scale;
  on_scale.range = RangeKind::kScale;
  on_scale.scale = "latitude";
  on_scale.scale_label = "lat";
  on_scale.map = ColourMapId::kViridis;
  TwoObjects shared(on_scale);
  DrawList list = make_draw_list(shared.scene);
  ASSERT_EQ(list.bars.size(), 1u);
  EXPECT_EQ(list.bars[0].low, 0.0f);
  EXPECT_EQ(list.bars[0].high, 2.0f);
  EXPECT_EQ(list.bars[0].map, ColourMapId::kViridis);
  EXPECT_EQ(list.bars[0].title, std::vector<std::string>{"lat"});
  // Value 1 is the middle of the scale on both objects.
  const std::vector<Segment> a = segments_of(list, drawn(list, shared.low));
  const std::vector<Segment> b = segments_of(list, drawn(list, shared.high));
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_TRUE(same(a[0].colour_a, colour_map(0.0f, ColourMapId::kViridis)));
  EXPECT_TRUE(same(a[0].colour_b, colour_map(0.5f, ColourMapId::kViridis)));
  EXPECT_TRUE(same(b[0].colour_a, colour_map(0.5f, ColourMapId::kViridis)));
  EXPECT_TRUE(same(b[0].colour_b, colour_map(1.0f, ColourMapId::kViridis)));

  // On their own ranges each runs the whole map, with a bar each.
  TwoObjects own(ColourOptions{});
  list = make_draw_list(own.scene);
  ASSERT_EQ(list.bars.size(), 2u);
  EXPECT_EQ(list.bars[0].title, std::vector<std::string>{"a"});
  const std::vector<Segment> c = segments_of(list, drawn(list, own.low));
  const std::vector<Segment> d = segments_of(list, drawn(list, own.high));
  EXPECT_TRUE(same(c[0].colour_a, kColourMapLow) && same(d[0].colour_a, kColourMapLow));
  EXPECT_TRUE(same(c[0].colour_b, kColourMapHigh) && same(d[0].colour_b, kColourMapHigh));

  // A scale of the same name of another owner is another scale.
  TwoObjects apart(on_scale, 2);
  list = make_draw_list(apart.scene);
  EXPECT_EQ(list.bars.size(), 2u);
}

TEST(server_draw_list, AGivenRangeAndPerPointColours) {
  Scene scene;
  Owned given;
  given.reading = kValuesScalar;
  given.colours.range = RangeKind::kGiven;
  given.colours.low = 10.0;
  given.colours.high = 20.0;
  const ObjectKey ranged =
      add_owned(&scene, {at(0, 0, 0, 5.0f), at(1, 0, 0, 15.0f), at(2, 0, 0, 25.0f)}, given);
  Owned painted;
  painted.name = "p";
  painted.reading = static_cast<std::uint8_t>(ValueReading::kColour);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const ObjectKey coloured = add_owned(
      &scene, {at(0, 1, 0, 0, 1.0f, 0.5f, 0.0f), at(1, 1, 0, 0, 0.0f, 0.0f, 1.0f),
               at(2, 1, 0, 0, nan, 0, 0)},
      painted);
  const DrawList list = make_draw_list(scene);
  ASSERT_EQ(list.bars.size(), 1u);  // per-point colours have no bar
  EXPECT_EQ(list.bars[0].low, 10.0f);
  EXPECT_EQ(list.bars[0].high, 20.0f);
  const std::vector<Segment> r = segments_of(list, drawn(list, ranged));
  ASSERT_EQ(r.size(), 2u);
  EXPECT_TRUE(same(r[0].colour_a, kColourMapLow));     // 5, below the range
  EXPECT_TRUE(same(r[0].colour_b, kColourMapMiddle));  // 15
  EXPECT_TRUE(same(r[1].colour_b, kColourMapHigh));    // 25, above
  const std::vector<Segment> p = segments_of(list, drawn(list, coloured));
  ASSERT_EQ(p.size(), 2u);
  EXPECT_TRUE(same(p[0].colour_a, Rgb{255, 128, 0}));
  EXPECT_TRUE(same(p[0].colour_b, Rgb{0, 0, 255}));
  // A colour that is not a number: the object's own (blue, 0-1 as sent).
  EXPECT_TRUE(same(p[1].colour_b, Rgb{0, 0, 255}));
}

}  // namespace
