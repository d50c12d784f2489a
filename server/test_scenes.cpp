// test_scenes.cpp: the scenes, made as the decoder would make them.

#include "server/test_scenes.h"

#include "demo/demo_scene.h"

namespace test_scenes {

namespace {

RecordHeader settings(std::int32_t id, std::int32_t kind,
                      std::array<std::int32_t, 3> colour) {
  RecordHeader header{};
  header.object_id = id;
  header.record_kind = kind;
  for (int i = 0; i < 3; ++i) header.colour[i] = colour[static_cast<std::size_t>(i)];
  return header;
}

}  // namespace

void add_polyline(Scene* scene, std::int32_t id,
                  const std::vector<PointSample>& points, const Style& style) {
  scene->put_object(settings(id, kKindPolyline, style.colour));
  SceneObject* object = scene->find_object(id);
  object->option_a = style.option_a;
  object->option_b = style.option_b;
  object->scalar_c = style.scalar_c;
  scene->append_points(object, points.data(), points.size());
}

void add_points(Scene* scene, std::int32_t id,
                const std::vector<PointSample>& points,
                std::array<std::int32_t, 3> colour) {
  scene->put_object(settings(id, kKindPointObject, colour));
  scene->append_points(scene->find_object(id), points.data(), points.size());
}

ObjectKey add_owned(Scene* scene, const std::vector<PointSample>& points, const Owned& owned) {
  auto object = std::make_shared<SceneObject>();
  object->settings.record_kind = owned.kind;
  object->option_a = owned.draw;
  object->option_b = owned.reading;
  object->scalar_c = owned.size;
  auto ownership = std::make_shared<ObjectOwnership>();
  ownership->owner = owned.owner;
  ownership->owner_label = "test";
  ownership->name = owned.name;
  ownership->colours = owned.colours;
  ownership->colour = owned.colour;
  object->owned = std::move(ownership);
  object->points.append(points.data(), points.size());
  std::vector<std::shared_ptr<SceneObject>> one{std::move(object)};
  bool replaced = false;
  std::size_t removed = 0;
  return scene->put_owned(std::move(one), &replaced, &removed);
}

PointSample at(double x, double y, double z, float value_1, float value_2,
               float value_3, float value_4) {
  return PointSample{static_cast<float>(x), static_cast<float>(y),
                     static_cast<float>(z), value_1, value_2, value_3, value_4};
}

CameraRecord camera(std::array<double, 3> eye, std::array<double, 3> target,
                    double near_distance, double far_distance) {
  CameraRecord record{};
  for (std::size_t i = 0; i < 3; ++i) {
    record.eye[i] = eye[i];
    record.target[i] = target[i];
  }
  record.near_distance = near_distance;
  record.far_distance = far_distance;
  return record;
}

CameraRecord demo_camera() { return camera({0, 0, 60}, {0, 0, 0}, 55, 64); }

Scene demo_scene(const std::vector<int>& which) {
  Scene scene;
  for (int w : which) {
    std::vector<PointSample> samples(kDemoSamplesPerPolyline);
    fill_polyline(w, samples.data());
    const PolylineSettings& s = polyline_settings(w);
    Style style;
    style.option_a = s.option_a;
    style.option_b = s.option_b;
    style.scalar_c = s.scalar_c;
    style.colour = {s.colour[0], s.colour[1], s.colour[2]};
    add_polyline(&scene, w, samples, style);
  }
  scene.set_camera(demo_camera());
  return scene;
}

}  // namespace test_scenes
