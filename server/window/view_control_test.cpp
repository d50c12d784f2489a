// view_control_test.cpp: what the window's input does to the view.

#include "server/window/view_control.h"

#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

namespace {

View demo_view() {
  View view;
  view.eye = {0, 0, 60};
  view.target = {0, 0, 0};
  view.up = {0, 1, 0};
  view.near_distance = 55;
  view.far_distance = 64;
  return view;
}

double distance(const View& v) { return glm::length(v.eye - v.target); }

TEST(server_view_control, OrbitTurnsAroundTheTargetKeepingTheDistance) {
  const View start = demo_view();
  // A drag to the right by a quarter turn's pixels: the eye goes to -x
  // (the scene turns right), up stays +y.
  const int quarter =
      static_cast<int>(std::lround(std::numbers::pi / 2 / kTurnPerPixel));
  const View right = orbit(start, quarter, 0);
  EXPECT_NEAR(distance(right), 60.0, 1e-9);
  EXPECT_NEAR(right.eye.x, -60.0, 0.1);
  EXPECT_NEAR(right.eye.z, 0.0, 0.5);
  EXPECT_NEAR(right.up.y, 1.0, 1e-9);
  EXPECT_EQ(right.target, start.target);
  // A drag down tilts the top of the scene towards the eye: the eye goes
  // up, and up leans away.
  const View down = orbit(start, 0, 50);
  EXPECT_NEAR(distance(down), 60.0, 1e-9);
  EXPECT_GT(down.eye.y, 0.0);
  EXPECT_NEAR(glm::dot(down.up, glm::normalize(down.target - down.eye)), 0.0,
              1e-12);
  // Up stays square to the view over many drags.
  View many = start;
  for (int i = 0; i < 1000; ++i) many = orbit(many, 7, -3);
  EXPECT_NEAR(glm::length(many.up), 1.0, 1e-9);
  EXPECT_NEAR(glm::dot(many.up, glm::normalize(many.target - many.eye)), 0.0,
              1e-9);
}

TEST(server_view_control, ZoomMovesTheEyeAndThePlanesWithIt) {
  const View in = zoom(demo_view(), 1.0f);
  EXPECT_NEAR(distance(in), 60.0 * kZoomPerNotch, 1e-9);
  // The planes keep their places around the target: 5 in front of it,
  // 4 behind.
  EXPECT_NEAR(distance(in) - in.near_distance, 5.0, 1e-9);
  EXPECT_NEAR(in.far_distance - distance(in), 4.0, 1e-9);
  const View out = zoom(in, -1.0f);
  EXPECT_NEAR(distance(out), 60.0, 1e-9);
  // Zooming far in never puts near behind the eye.
  const View close = zoom(demo_view(), 40.0f);
  EXPECT_GT(close.near_distance, 0.0);
  EXPECT_GT(close.far_distance, close.near_distance);
}

TEST(server_view_control, PanMovesTheSceneWithThePointer) {
  // 480 pixels tall at distance 60: one pixel is 2 * 60 * tan(12.5) / 480.
  const double per_pixel =
      2.0 * 60.0 * std::tan(12.5 * std::numbers::pi / 180.0) / 480.0;
  const View moved = pan(demo_view(), 100, 40, 480);
  // The pointer went right and down, so the camera went left and up.
  EXPECT_NEAR(moved.target.x, -100 * per_pixel, 1e-9);
  EXPECT_NEAR(moved.target.y, 40 * per_pixel, 1e-9);
  EXPECT_EQ(moved.eye - moved.target, demo_view().eye - demo_view().target);
}

TEST(server_view_control, FrameFitsTheBoundsAndTheirSphereBetweenThePlanes) {
  const glm::dvec3 low(-10, -10, 0);
  const glm::dvec3 high(10, 10, 2.52);
  const View framed = frame(demo_view(), low, high, 4.0 / 3.0);
  const glm::dvec3 centre = (low + high) * 0.5;
  EXPECT_NEAR(glm::length(framed.target - centre), 0.0, 1e-12);
  const double radius = glm::length(high - low) * 0.5;
  const double half = 12.5 * std::numbers::pi / 180.0;
  EXPECT_NEAR(distance(framed), radius / std::sin(half), 1e-9);
  EXPECT_LT(framed.near_distance, distance(framed) - radius);
  EXPECT_GT(framed.far_distance, distance(framed) + radius);
  // Empty bounds change nothing.
  const View same = frame(demo_view(), glm::dvec3(1), glm::dvec3(-1), 1.0);
  EXPECT_EQ(same.eye, demo_view().eye);

  // The planes widened to the scene: never narrower than they were.
  const View wide = with_scene_between_planes(demo_view(), low, high);
  const double to_centre = glm::length(centre - demo_view().eye);
  EXPECT_LT(wide.near_distance, to_centre - radius);
  EXPECT_GT(wide.far_distance, to_centre + radius);
  const View tight = with_scene_between_planes(
      demo_view(), glm::dvec3(-0.1), glm::dvec3(0.1));
  EXPECT_EQ(tight.near_distance, 55.0);
  EXPECT_EQ(tight.far_distance, 64.0);
}

}  // namespace

namespace {

TEST(server_view_control, LightFramesWhileTheViewMovesAFullOneOnceItRests) {
  using std::chrono::milliseconds;
  struct Row {
    milliseconds since_move;
    FrameForm form;       // of a frame drawn then
    bool full_due_after_light;
  };
  const Row rows[] = {
      {milliseconds(0), FrameForm::kLight, false},
      {kViewSettle - milliseconds(1), FrameForm::kLight, false},
      {kViewSettle, FrameForm::kFull, true},
      {kViewSettle + milliseconds(1), FrameForm::kFull, true},
      {std::chrono::hours(1), FrameForm::kFull, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.since_move.count());
    EXPECT_EQ(frame_form(row.since_move), row.form);
    EXPECT_EQ(full_frame_due(FrameForm::kLight, row.since_move),
              row.full_due_after_light);
    // A full frame shown is never drawn again for resting.
    EXPECT_FALSE(full_frame_due(FrameForm::kFull, row.since_move));
  }
  // At most 300 ms from the last move to the full frame's start, with the
  // drawing loop's look every 15 ms.
  EXPECT_LE(kViewSettle.count() + 15, 300);
}

TEST(server_view_control, GSwitchesTheGridDTheDepthCue) {
  const DrawAids start;
  EXPECT_TRUE(start.triad);
  EXPECT_FALSE(start.grid);
  EXPECT_TRUE(start.depth_cue);
  const DrawAids grid = aids_after_key(start, 'G');
  EXPECT_TRUE(grid.grid);
  EXPECT_TRUE(grid.depth_cue);
  EXPECT_FALSE(aids_after_key(grid, 'G').grid);
  const DrawAids cue = aids_after_key(start, 'D');
  EXPECT_FALSE(cue.depth_cue);
  EXPECT_FALSE(cue.grid);
  EXPECT_TRUE(aids_after_key(cue, 'D').depth_cue);
  for (char other : {'R', 'F', 'S', 'g', 'd', '\0'}) {
    const DrawAids same = aids_after_key(start, other);
    EXPECT_EQ(same.grid, start.grid) << other;
    EXPECT_EQ(same.depth_cue, start.depth_cue) << other;
    EXPECT_TRUE(same.triad) << other;
  }
}

TEST(server_frame_stats, TheFrameLineAndTitleSayNumberTimePointsAndForm) {
  FrameStats stats;
  stats.frame = 12;
  stats.milliseconds = 84.26;
  stats.points = 131072;
  stats.form = FrameForm::kLight;
  EXPECT_EQ(frame_line(stats), "frame 12: 84.3 ms, 131072 points, light");
  EXPECT_EQ(frame_title(stats), "84 ms light");
  stats.form = FrameForm::kFull;
  stats.milliseconds = 1234.0;
  EXPECT_EQ(frame_line(stats), "frame 12: 1234.0 ms, 131072 points, full");
  EXPECT_EQ(frame_title(stats), "1234 ms full");
}

}  // namespace
