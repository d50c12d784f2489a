// picking_test.cpp: the point under the pointer: the nearest within reach,
// ties to the nearer and then the later object, hidden objects, points that
// are not drawn (not finite, clipped), the index among the object's points,
// and the words of the log line.

#include "server/window/picking.h"

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "server/test_scenes.h"

namespace {

using test_scenes::add_points;
using test_scenes::add_polyline;
using test_scenes::at;
using test_scenes::demo_camera;
using test_scenes::Style;

constexpr int kWidth = 640;
constexpr int kHeight = 480;

View demo_view() { return view_of_camera(demo_camera()).view; }

glm::dvec2 pixel_of(double x, double y, double z) {
  return *project_to_pixel(demo_view(), {x, y, z}, kWidth, kHeight);
}

struct Expect {
  std::int32_t id;
  std::size_t index;
};

TEST(server_picking, TheNearestShownPointWithinReach) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Scene scene;
  // Object 1: a line; its second point is not finite (not drawn), so the
  // third is index 2.
  add_polyline(&scene, 1,
               {at(0, 0, 0, 1.5f, 2, 3, 4), at(nan, 0, 0), at(5, 0, 0, -1.0f)},
               Style{});
  // Object 2 shares object 1's first position; object 3 lies in front of
  // it, towards the eye, at the same pixel.
  add_points(&scene, 2, {at(0, 0, 0, 7.0f)}, {100, 0, 0});
  add_points(&scene, 3, {at(-5, 0, 0), at(-5, 0, 1)}, {0, 100, 0});
  // Object 4: one point past the far plane (64 from the eye), one nearer
  // than the near plane (55): neither is drawn.
  add_points(&scene, 4, {at(0, 5, -5), at(0, -5, 6)}, {0, 0, 100});
  scene.set_camera(demo_camera());

  struct Row {
    const char* what;
    glm::dvec2 pointer;
    std::set<ObjectKey> hidden;
    std::optional<Expect> expect;
  };
  const glm::dvec2 origin = pixel_of(0, 0, 0);
  const glm::dvec2 right = pixel_of(5, 0, 0);
  const glm::dvec2 left_near = pixel_of(-5, 0, 1);
  const double reach = kPickReachPixels;
  const Row rows[] = {
      {"equal distance and depth: the later object", origin, {}, Expect{2, 0}},
      {"the later one hidden: the earlier", origin, {2}, Expect{1, 0}},
      {"both hidden: nothing else near", origin, {1, 2}, std::nullopt},
      {"index counts the point not drawn", right, {}, Expect{1, 2}},
      {"just within reach", right + glm::dvec2(0, reach - 0.5), {}, Expect{1, 2}},
      {"just out of reach", right + glm::dvec2(0, reach + 0.5), {}, std::nullopt},
      {"the nearer of two pixels", right + glm::dvec2(-2, 0), {}, Expect{1, 2}},
      {"the one nearer the eye at one pixel", left_near, {}, Expect{3, 1}},
      {"past the far plane", pixel_of(0, 5, -5), {}, std::nullopt},
      {"nearer than the near plane", pixel_of(0, -5, 6), {}, std::nullopt},
      {"off the picture", glm::dvec2(-50, -50), {}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::optional<PointPick> pick = pick_point(
        scene, row.hidden, demo_view(), kWidth, kHeight, row.pointer);
    ASSERT_EQ(pick.has_value(), row.expect.has_value());
    if (!pick) continue;
    EXPECT_EQ(pick->id, row.expect->id);
    EXPECT_EQ(pick->index, row.expect->index);
    EXPECT_LE(glm::length(pick->pixel - row.pointer), reach);
  }
  // A picture of no size picks nothing.
  EXPECT_FALSE(pick_point(scene, {}, demo_view(), 0, 0, origin).has_value());
}

TEST(server_picking, TheWordsNameTheObjectThePointAndItsValues) {
  Scene scene;
  add_polyline(&scene, 1, {at(0, 10, 0, 6.0f, 0.5f, -2.0f, 0.1f)}, Style{});
  add_points(&scene, 7, {at(1.5, 2, 3, 9.0f)}, {0, 0, 100});
  scene.set_camera(demo_camera());
  const std::optional<PointPick> line = pick_point(
      scene, {}, demo_view(), kWidth, kHeight, pixel_of(0, 10, 0));
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(pick_text(*line),
            "object 1, point 0 at (0, 10, 0), values 6, 0.5, -2, 0.1");
  const std::optional<PointPick> points = pick_point(
      scene, {}, demo_view(), kWidth, kHeight, pixel_of(1.5, 2, 3));
  ASSERT_TRUE(points.has_value());
  // A point object keeps value_1 only.
  EXPECT_EQ(pick_text(*points), "object 7, point 0 at (1.5, 2, 3), value 9");
}

}  // namespace

namespace {

TEST(server_picking, AnOwnedObjectIsNamedWithItsProgram) {
  Scene scene;
  test_scenes::Owned owned;
  owned.name = "coast";
  const ObjectKey key = test_scenes::add_owned(&scene, {at(0, 0, 0, 2.0f)}, owned);
  const std::optional<PointPick> pick =
      pick_point(scene, {}, demo_view(), kWidth, kHeight, pixel_of(0, 0, 0));
  ASSERT_TRUE(pick.has_value());
  EXPECT_EQ(pick->id, key);
  EXPECT_EQ(pick_text(*pick), "object 'coast' of test, point 0 at (0, 0, 0), values 2, 0, 0, 0");
}

}  // namespace
