// view_test.cpp: the projection and clipping as a table of points and the
// pixels they land on, and the camera's fallbacks.

#include "server/drawing/view.h"

#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

CameraRecord camera(glm::dvec3 eye, glm::dvec3 target, double near_distance,
                    double far_distance, glm::dvec3 vec_e = glm::dvec3(0.0)) {
  CameraRecord record{};
  for (int i = 0; i < 3; ++i) {
    record.eye[i] = eye[i];
    record.target[i] = target[i];
    record.vec_e[i] = vec_e[i];
  }
  record.near_distance = near_distance;
  record.far_distance = far_distance;
  return record;
}

// The demonstration's camera: from 60 above the origin, looking down.
CameraRecord demo_camera() { return camera({0, 0, 60}, {0, 0, 0}, 55, 64); }

// Pixels per unit of offset / depth for a picture 480 pixels tall.
const double kFocal480 =
    240.0 / std::tan(12.5 * std::numbers::pi / 180.0);  // 1082.6

TEST(server_view, ProjectionAndClippingTable) {
  struct Row {
    const char* what;
    CameraRecord camera;
    glm::dvec3 point;
    int width;
    int height;
    std::optional<glm::dvec2> pixel;  // nothing: clipped
  };
  const double r60 = kFocal480 * 10.0 / 60.0;  // 10 across at depth 60
  const Row rows[] = {
      {"the target, in the middle", demo_camera(), {0, 0, 0}, 640, 480,
       glm::dvec2(320, 240)},
      {"+x to the right", demo_camera(), {10, 0, 0}, 640, 480,
       glm::dvec2(320 + r60, 240)},
      {"+y up", demo_camera(), {0, 10, 0}, 640, 480,
       glm::dvec2(320, 240 - r60)},
      {"nearer is larger", demo_camera(), {10, 0, 2.52}, 640, 480,
       glm::dvec2(320 + kFocal480 * 10.0 / 57.48, 240)},
      {"twice the pixels, twice the offset", demo_camera(), {10, 0, 0}, 1280,
       960, glm::dvec2(640 + 2 * r60, 480)},
      {"a wider picture shows more across", demo_camera(), {25, 0, 0}, 960,
       480, glm::dvec2(480 + kFocal480 * 25.0 / 60.0, 240)},
      {"beyond the frame's side", demo_camera(), {25, 0, 0}, 640, 480,
       std::nullopt},
      {"beyond the frame's top", demo_camera(), {0, 14, 0}, 640, 480,
       std::nullopt},
      {"in front of near", demo_camera(), {0, 0, 5.5}, 640, 480, std::nullopt},
      {"just behind near", demo_camera(), {0, 0, 4.5}, 640, 480,
       glm::dvec2(320, 240)},
      {"beyond far", demo_camera(), {0, 0, -4.5}, 640, 480, std::nullopt},
      {"just before far", demo_camera(), {0, 0, -3.5}, 640, 480,
       glm::dvec2(320, 240)},
      {"behind the eye", demo_camera(), {0, 0, 70}, 640, 480, std::nullopt},
      {"vec_e +x is up", camera({0, 0, 60}, {0, 0, 0}, 55, 64, {1, 0, 0}),
       {10, 0, 0}, 640, 480, glm::dvec2(320, 240 - r60)},
      {"vec_e leaning toward the view counts by its square part",
       camera({0, 0, 60}, {0, 0, 0}, 55, 64, {0, 1, -5}), {0, 10, 0}, 640, 480,
       glm::dvec2(320, 240 - r60)},
      {"looking along -y takes +z as up", camera({0, 60, 0}, {0, 0, 0}, 1, 100),
       {0, 0, 10}, 640, 480, glm::dvec2(320, 240 - r60)},
      {"an eye off the axis", camera({60, 0, 0}, {0, 0, 0}, 1, 100),
       {0, 10, 0}, 640, 480, glm::dvec2(320, 240 - r60)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const ViewChoice choice = view_of_camera(row.camera);
    EXPECT_TRUE(choice.notes.empty());
    const std::optional<glm::dvec2> pixel =
        project_to_pixel(choice.view, row.point, row.width, row.height);
    ASSERT_EQ(pixel.has_value(), row.pixel.has_value());
    if (pixel) {
      EXPECT_NEAR(pixel->x, row.pixel->x, 1e-6);
      EXPECT_NEAR(pixel->y, row.pixel->y, 1e-6);
    }
  }
}

TEST(server_view, OddCameraValuesFallBackWithOneNoteEach) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const View defaults;
  struct Row {
    const char* what;
    CameraRecord camera;
    const char* note;  // a part of the one note; null: no note
    double near_distance;
    double far_distance;
    bool default_eye;
  };
  const Row rows[] = {
      {"a usable camera", demo_camera(), nullptr, 55, 64, false},
      {"eye on the target", camera({0, 0, 60}, {0, 0, 60}, 55, 64),
       "give no view direction", defaults.near_distance,
       defaults.far_distance, true},
      {"eye not a number", camera({nan, 0, 60}, {0, 0, 0}, 55, 64),
       "give no view direction", defaults.near_distance,
       defaults.far_distance, true},
      {"target infinite", camera({0, 0, 60}, {0, inf, 0}, 55, 64),
       "give no view direction", defaults.near_distance,
       defaults.far_distance, true},
      {"near zero", camera({0, 0, 60}, {0, 0, 0}, 0, 64),
       "near 0 is not a positive distance", 0.6, 64, false},
      {"near negative", camera({0, 0, 60}, {0, 0, 0}, -5, 64),
       "near -5 is not a positive distance", 0.6, 64, false},
      {"near not a number", camera({0, 0, 60}, {0, 0, 0}, nan, 64),
       "is not a positive distance", 0.6, 64, false},
      {"far below near", camera({0, 0, 60}, {0, 0, 0}, 55, 10),
       "far 10 is not beyond near 55", 55, 55 + 6000, false},
      {"far equal to near", camera({0, 0, 60}, {0, 0, 0}, 55, 55),
       "is not beyond near", 55, 55 + 6000, false},
      {"far infinite", camera({0, 0, 60}, {0, 0, 0}, 55, inf),
       "is not beyond near", 55, 55 + 6000, false},
      {"vec_e along the view", camera({0, 0, 60}, {0, 0, 0}, 55, 64, {0, 0, 3}),
       "cannot be up", 55, 64, false},
      {"vec_e not a number", camera({0, 0, 60}, {0, 0, 0}, 55, 64, {nan, 1, 0}),
       "cannot be up", 55, 64, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const ViewChoice choice = view_of_camera(row.camera);
    if (row.note == nullptr) {
      EXPECT_TRUE(choice.notes.empty());
    } else {
      ASSERT_EQ(choice.notes.size(), 1u);
      EXPECT_NE(choice.notes[0].find(row.note), std::string::npos)
          << choice.notes[0];
    }
    EXPECT_DOUBLE_EQ(choice.view.near_distance, row.near_distance);
    EXPECT_DOUBLE_EQ(choice.view.far_distance, row.far_distance);
    EXPECT_EQ(choice.view.eye == defaults.eye, row.default_eye);
    // Whatever came, the target shows in the middle of the picture.
    const std::optional<glm::dvec2> middle =
        project_to_pixel(choice.view, choice.view.target, 640, 480);
    if (row.near_distance < glm::length(choice.view.target - choice.view.eye) &&
        row.far_distance > glm::length(choice.view.target - choice.view.eye)) {
      ASSERT_TRUE(middle.has_value());
      EXPECT_NEAR(middle->x, 320.0, 1e-6);
      EXPECT_NEAR(middle->y, 240.0, 1e-6);
    }
  }
}

TEST(server_view, NoCameraIsTheRecordsDefaultWithoutANote) {
  const ViewChoice choice = view_of_camera(std::nullopt);
  EXPECT_TRUE(choice.notes.empty());
  CameraRecord record{};
  fill_camera_defaults(&record, 0);
  EXPECT_EQ(choice.view.eye, glm::dvec3(record.eye[0], record.eye[1],
                                        record.eye[2]));
  EXPECT_EQ(choice.view.target, glm::dvec3(record.target[0], record.target[1],
                                           record.target[2]));
  EXPECT_EQ(choice.view.near_distance, record.near_distance);
  EXPECT_EQ(choice.view.far_distance, record.far_distance);
}

TEST(server_view, ATinyEyeTargetDistanceStillGivesADirection) {
  const ViewChoice choice =
      view_of_camera(camera({0, 0, 1e-310}, {0, 0, 0}, 1e-320, 100));
  EXPECT_TRUE(choice.notes.empty());
  // The target is 1e-310 away, behind near: a point 5 further on shows in
  // the middle, one 5 to the right of that to the right of the middle.
  const auto middle = project_to_pixel(choice.view, {0, 0, -5}, 640, 480);
  const auto right = project_to_pixel(choice.view, {1, 0, -5}, 640, 480);
  ASSERT_TRUE(middle.has_value());
  ASSERT_TRUE(right.has_value());
  EXPECT_NEAR(middle->x, 320.0, 1e-6);
  EXPECT_GT(right->x, 320.0);
  EXPECT_NEAR(right->y, 240.0, 1e-6);
}

TEST(server_view, AnUpAHairOffTheViewDirectionIsUsedSquaredOrRefusedWithANote) {
  // vec_e at `degrees` from the view direction, leaning towards `lean`
  // (square to it): within about 0.06 degrees it cannot be up (a note, the
  // default up); past it, up is `lean` itself, to the last few bits.
  struct Row {
    const char* what;
    glm::dvec3 eye;
    glm::dvec3 target;
    glm::dvec3 lean;
    double degrees;
    bool refused;
  };
  const Row rows[] = {
      {"along the view", {0, 0, 60}, {0, 0, 0}, {1, 0, 0}, 0.0, true},
      {"1e-10 degrees off", {0, 0, 60}, {0, 0, 0}, {1, 0, 0}, 1e-10, true},
      {"1e-4 degrees off", {0, 0, 60}, {0, 0, 0}, {0, 1, 0}, 1e-4, true},
      {"0.05 degrees off", {0, 0, 60}, {0, 0, 0}, {1, 0, 0}, 0.05, true},
      {"0.07 degrees off", {0, 0, 60}, {0, 0, 0}, {1, 0, 0}, 0.07, false},
      {"0.1 degrees off, askew", {3, -4, 60}, {-1, 2, 0.5}, {0, 1, 0}, 0.1,
       false},
      {"1 degree off, far from the origin", {1e6, 1e6, 1e6 + 60},
       {1e6, 1e6, 1e6}, {0, 1, 0}, 1.0, false},
      {"square to the view", {0, 0, 60}, {0, 0, 0}, {0, 1, 0}, 90.0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const glm::dvec3 forward = glm::normalize(row.target - row.eye);
    // The lean made square to the view direction: what up must be.
    const glm::dvec3 square =
        glm::normalize(row.lean - glm::dot(row.lean, forward) * forward);
    const double a = row.degrees * std::numbers::pi / 180.0;
    const glm::dvec3 vec_e = 5.0 * (forward * std::cos(a) + square * std::sin(a));
    const ViewChoice choice =
        view_of_camera(camera(row.eye, row.target, 1, 100, vec_e));
    const glm::dvec3 up = choice.view.up;
    EXPECT_NEAR(glm::length(up), 1.0, 1e-12);
    EXPECT_NEAR(glm::dot(up, forward), 0.0, 1e-9);
    if (row.refused) {
      ASSERT_EQ(choice.notes.size(), 1u);
      EXPECT_NE(choice.notes[0].find("cannot be up"), std::string::npos)
          << choice.notes[0];
      EXPECT_NEAR(glm::length(up - default_up(forward)), 0.0, 1e-12);
    } else {
      EXPECT_TRUE(choice.notes.empty()) << choice.notes[0];
      EXPECT_NEAR(glm::length(up - square), 0.0, 1e-9)
          << up.x << "," << up.y << "," << up.z;
    }
  }
}

}  // namespace
