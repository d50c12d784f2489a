// scene_test.cpp: the scene model's bookkeeping of objects and points.

#include "server/scene/scene.h"

#include <gtest/gtest.h>

namespace {

RecordHeader settings(std::int32_t id, std::int32_t kind = kKindPolyline) {
  RecordHeader header{};
  header.object_id = id;
  header.record_kind = kind;
  return header;
}

const PointSample kPoints[3] = {
    {1, 2, 3, 0, 0, 0, 0}, {4, 5, 6, 0, 0, 0, 0}, {7, 8, 9, 0, 0, 0, 0}};

TEST(server_scene, PointCountFollowsAppendReplaceRemoveAndClear) {
  Scene scene;
  EXPECT_FALSE(scene.put_object(settings(1)));
  EXPECT_FALSE(scene.put_object(settings(2)));
  scene.append_points(scene.find_object(1), kPoints, 3);
  scene.append_points(scene.find_object(2), kPoints, 2);
  EXPECT_EQ(scene.point_count(), 5u);

  // Replacing an id drops its points.
  EXPECT_TRUE(scene.put_object(settings(1, kKindPointObject)));
  EXPECT_EQ(scene.find_object(1)->kind(), kKindPointObject);
  EXPECT_TRUE(scene.find_object(1)->points.empty());
  EXPECT_EQ(scene.point_count(), 2u);

  EXPECT_EQ(scene.remove_object(2), std::optional<std::size_t>(2));
  EXPECT_EQ(scene.remove_object(2), std::nullopt);
  EXPECT_EQ(scene.point_count(), 0u);

  scene.append_points(scene.find_object(1), kPoints, 3);
  EXPECT_EQ(scene.clear_objects(), 1u);
  EXPECT_EQ(scene.point_count(), 0u);
  EXPECT_EQ(scene.object_count(), 0u);
  EXPECT_EQ(scene.find_object(1), nullptr);
}

TEST(server_scene, PointsKeepTheirOrderAcrossAppends) {
  Scene scene;
  scene.put_object(settings(4));
  SceneObject* object = scene.find_object(4);
  scene.append_points(object, kPoints, 2);
  scene.append_points(object, kPoints + 2, 1);
  ASSERT_EQ(object->points.size(), 3u);
  EXPECT_EQ(object->points[0].x, 1.0f);
  EXPECT_EQ(object->points[1].y, 5.0f);
  EXPECT_EQ(object->points[2].z, 9.0f);
}

TEST(server_scene, RoomForPointsStopsAtTheBound) {
  Scene scene;
  EXPECT_TRUE(scene.room_for_points(Scene::kMaxPoints));
  EXPECT_FALSE(scene.room_for_points(Scene::kMaxPoints + 1));
  scene.put_object(settings(1));
  scene.append_points(scene.find_object(1), kPoints, 3);
  EXPECT_TRUE(scene.room_for_points(Scene::kMaxPoints - 3));
  EXPECT_FALSE(scene.room_for_points(Scene::kMaxPoints - 2));
}

TEST(server_scene, RenderCountAndCameraSurviveClearing) {
  Scene scene;
  EXPECT_FALSE(scene.camera().has_value());
  CameraRecord camera{};
  camera.near_distance = 55;
  scene.set_camera(camera);
  EXPECT_EQ(scene.count_render(), 1u);
  EXPECT_EQ(scene.count_render(), 2u);
  scene.clear_objects();
  EXPECT_EQ(scene.render_count(), 2u);
  ASSERT_TRUE(scene.camera().has_value());
  EXPECT_EQ(scene.camera()->near_distance, 55.0);
}

}  // namespace
