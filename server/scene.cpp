// scene.cpp: the scene model's bookkeeping; the bounds are checked by the
// decoder before it changes anything, so that a refused command leaves the
// scene exactly as it was.

#include "server/scene.h"

bool Scene::put_object(const RecordHeader& settings) {
  auto found = objects_.find(settings.object_id);
  if (found != objects_.end()) {
    point_count_ -= found->second.points.size();
    found->second = SceneObject{};
    found->second.settings = settings;
    return true;
  }
  SceneObject object;
  object.settings = settings;
  objects_.emplace(settings.object_id, std::move(object));
  return false;
}

SceneObject* Scene::find_object(std::int32_t id) {
  auto found = objects_.find(id);
  return found == objects_.end() ? nullptr : &found->second;
}

const SceneObject* Scene::find_object(std::int32_t id) const {
  auto found = objects_.find(id);
  return found == objects_.end() ? nullptr : &found->second;
}

void Scene::append_points(SceneObject* object, const PointSample* points,
                          std::size_t count) {
  object->points.insert(object->points.end(), points, points + count);
  point_count_ += count;
}

bool Scene::room_for_points(std::size_t count) const {
  return count <= kMaxPoints - point_count_;
}

bool Scene::room_for_object(std::int32_t id) const {
  return objects_.size() < kMaxObjects || objects_.count(id) != 0;
}

std::optional<std::size_t> Scene::remove_object(std::int32_t id) {
  auto found = objects_.find(id);
  if (found == objects_.end()) return std::nullopt;
  const std::size_t points = found->second.points.size();
  point_count_ -= points;
  objects_.erase(found);
  return points;
}

std::size_t Scene::clear_objects() {
  const std::size_t removed = objects_.size();
  objects_.clear();
  point_count_ = 0;
  return removed;
}
