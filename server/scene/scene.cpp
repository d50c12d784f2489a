// scene.cpp: the scene model's bookkeeping, and the commands applied to it.
// Each command checks everything before it changes anything, so that a
// refused command leaves the scene exactly as it was.
//
// Sections: copies and snapshots; objects; the commands.

#include "server/scene/scene.h"

#include <algorithm>
#include <atomic>
#include <utility>
#include <variant>

// ---------------------------------------------------------------------------
// Copies and snapshots

Scene::Scene(const Scene& other)
    : content_stamp_(other.content_stamp_),
      point_count_(other.point_count_),
      face_count_(other.face_count_),
      camera_(other.camera_),
      background_(other.background_),
      render_count_(other.render_count_) {
  SceneObjects::Map& objects = own_map();
  for (const auto& [id, slot] : other.map()) {
    objects.emplace(id, SceneSlot{std::make_shared<SceneObject>(*slot.object),
                                  generation_});
  }
}

Scene& Scene::operator=(const Scene& other) {
  if (this != &other) *this = Scene(other);
  return *this;
}

Scene::Scene(Sharing, const Scene& other)
    : objects_(other.objects_),
      generation_(other.generation_),
      content_stamp_(other.content_stamp_),
      point_count_(other.point_count_),
      face_count_(other.face_count_),
      camera_(other.camera_),
      background_(other.background_),
      render_count_(other.render_count_) {}

const SceneObjects::Map& Scene::map() const {
  static const SceneObjects::Map kNone;
  return objects_ != nullptr ? *objects_ : kNone;
}

SceneObjects::Map& Scene::own_map() {
  if (objects_ == nullptr) {
    objects_ = std::make_shared<SceneObjects::Map>();
  } else if (map_shared_) {
    objects_ = std::make_shared<SceneObjects::Map>(*objects_);
  }
  map_shared_ = false;
  return *objects_;
}

std::shared_ptr<const Scene> Scene::snapshot() {
  std::shared_ptr<const Scene> shared =
      std::make_shared<const Scene>(Scene(Sharing{}, *this));
  map_shared_ = true;
  // From now on every slot is older than the scene: the next change of an
  // object copies it first, and the snapshot's stays as it is.
  ++generation_;
  return shared;
}

void Scene::restamp() {
  // Unique in the process, so that stamps of different scenes never meet;
  // relaxed is enough: only uniqueness is asked of it, not an order.
  static std::atomic<std::uint64_t> next_stamp{1};
  content_stamp_ = next_stamp.fetch_add(1, std::memory_order_relaxed);
}

SceneObject* Scene::own(SceneSlot* slot) {
  restamp();
  if (slot->generation != generation_) {
    slot->object = std::make_shared<SceneObject>(*slot->object);
    slot->generation = generation_;
  }
  return slot->object.get();
}

// ---------------------------------------------------------------------------
// Objects

bool Scene::put_object(const RecordHeader& settings) {
  // A fresh object either way: a replaced one may be a snapshot's.
  restamp();
  auto fresh = std::make_shared<SceneObject>();
  fresh->settings = ObjectSettings::of(settings);
  fresh->shape = ShapeSettings::of(settings);
  SceneObjects::Map& objects = own_map();
  auto found = objects.find(settings.object_id);
  if (found != objects.end()) {
    point_count_ -= found->second.object->points.size();
    face_count_ -= found->second.object->faces.size();
    found->second = SceneSlot{std::move(fresh), generation_};
    return true;
  }
  objects.emplace(settings.object_id, SceneSlot{std::move(fresh), generation_});
  return false;
}

SceneObject* Scene::find_object(std::int32_t id) {
  if (map().count(id) == 0) return nullptr;
  return own(&own_map().find(id)->second);
}

const SceneObject* Scene::find_object(std::int32_t id) const {
  auto found = map().find(id);
  return found == map().end() ? nullptr : found->second.object.get();
}

void Scene::append_points(SceneObject* object, const PointSample* points,
                          std::size_t count) {
  object->points.append(points, count);
  point_count_ += count;
}

bool Scene::room_for_points(std::size_t count) const {
  return count <= kMaxPoints - point_count_;
}

void Scene::append_faces(SceneObject* object, const MeshFace* faces,
                         std::size_t count) {
  object->faces.append(faces, count);
  face_count_ += count;
}

bool Scene::room_for_faces(std::size_t count) const {
  return count <= kMaxFaces - face_count_;
}

bool Scene::put_label(const RecordHeader& settings, const std::string& text) {
  RecordHeader header = settings;
  header.record_kind = kKindLabel;
  const bool replaced = put_object(header);
  find_object(header.object_id)->shape.text = text;
  return replaced;
}

bool Scene::room_for_object(std::int32_t id) const {
  return map().size() < kMaxObjects || map().count(id) != 0;
}

std::optional<std::size_t> Scene::remove_object(std::int32_t id) {
  if (map().count(id) == 0) return std::nullopt;
  SceneObjects::Map& objects = own_map();
  auto found = objects.find(id);
  restamp();
  const std::size_t points = found->second.object->points.size();
  point_count_ -= points;
  face_count_ -= found->second.object->faces.size();
  objects.erase(found);
  return points;
}

std::size_t Scene::clear_objects() {
  const std::size_t removed = map().size();
  if (removed != 0) restamp();
  // Nothing of the old map is kept, so a shared one is not copied first.
  objects_ = std::make_shared<SceneObjects::Map>();
  map_shared_ = false;
  point_count_ = 0;
  face_count_ = 0;
  return removed;
}

// ---------------------------------------------------------------------------
// The commands

namespace {

struct Applier {
  Scene* scene;

  ApplyOutcome operator()(const ClearAllCommand&) const {
    ApplyOutcome outcome;
    outcome.removed = scene->clear_objects();
    return outcome;
  }

  ApplyOutcome operator()(const NewCommand& command) const {
    ApplyOutcome outcome;
    if (!scene->room_for_object(command.settings.object_id)) {
      outcome.skip = SkipReason::kSceneFull;
      return outcome;
    }
    outcome.replaced = scene->put_object(command.settings);
    return outcome;
  }

  ApplyOutcome operator()(const WriteCommand& command) const {
    ApplyOutcome outcome;
    // Checked on the shared object: a refused write copies nothing.
    const SceneObject* found = std::as_const(*scene).find_object(command.id);
    if (found == nullptr) {
      outcome.skip = SkipReason::kUnknownObject;
      return outcome;
    }
    // The object's kind decides the layout, as it did when the object was
    // made; the kind word of a "write" record is not looked at.
    outcome.kind = found->kind();
    if (outcome.kind == kKindPolyline || outcome.kind == kKindMesh) {
      outcome.point_count = command.polyline_count;
    } else if (outcome.kind == kKindPointObject) {
      outcome.point_count = command.point_object_count;
    } else {
      outcome.skip = SkipReason::kNoPointsForKind;
      return outcome;
    }
    const std::uint32_t count = outcome.point_count;
    if (count > kPointsPerRecord) {
      outcome.skip = SkipReason::kTooManyPoints;
      return outcome;
    }
    if (!scene->room_for_points(count)) {
      outcome.skip = SkipReason::kSceneFull;
      return outcome;
    }
    SceneObject* object = scene->find_object(command.id);
    if (outcome.kind == kKindMesh) {
      // A mesh's vertices: all 28 bytes, as a polyline's.
      scene->append_points(object, command.slots.data(), count);
    } else if (outcome.kind == kKindPolyline) {
      object->option_a = command.option_a;
      object->option_b = command.option_b;
      object->scalar_c = command.scalar_c;
      scene->append_points(object, command.slots.data(), count);
    } else {
      // Kind 7 uses the first 16 bytes of each 28-byte slot: x, y, z and
      // value_1; the rest of the slot is not the client's to define.
      std::array<PointSample, kPointsPerRecord> points{};
      for (std::uint32_t i = 0; i < count; ++i) {
        const PointSample& slot = command.slots[i];
        points[i] = PointSample{slot.x, slot.y, slot.z, slot.value_1, 0, 0, 0};
      }
      scene->append_points(object, points.data(), count);
    }
    outcome.points = object->points.size();
    return outcome;
  }

  ApplyOutcome operator()(const FacesCommand& command) const {
    ApplyOutcome outcome;
    const SceneObject* found = std::as_const(*scene).find_object(command.id);
    if (found == nullptr) {
      outcome.skip = SkipReason::kUnknownObject;
      return outcome;
    }
    outcome.kind = found->kind();
    outcome.point_count = command.face_count;
    if (outcome.kind != kKindMesh) {
      outcome.skip = SkipReason::kNoFacesForKind;
      return outcome;
    }
    if (command.face_count > kFacesPerRecord) {
      outcome.skip = SkipReason::kTooManyFaces;
      return outcome;
    }
    // Every index names a vertex already received: a mesh never refers to
    // points it does not hold, whatever comes later.
    const std::size_t vertices = found->points.size();
    for (std::uint32_t i = 0; i < command.face_count; ++i) {
      const MeshFace& f = command.faces[i];
      if (f.a >= vertices || f.b >= vertices || f.c >= vertices) {
        outcome.skip = SkipReason::kFaceOutOfRange;
        return outcome;
      }
    }
    if (!scene->room_for_faces(command.face_count)) {
      outcome.skip = SkipReason::kSceneFull;
      return outcome;
    }
    SceneObject* object = scene->find_object(command.id);
    scene->append_faces(object, command.faces.data(), command.face_count);
    outcome.points = object->faces.size();
    return outcome;
  }

  ApplyOutcome operator()(const LabelCommand& command) const {
    ApplyOutcome outcome;
    outcome.kind = kKindLabel;
    if (command.text_bytes > kMaxLabelBytes) {
      outcome.skip = SkipReason::kLabelTooLong;
      return outcome;
    }
    if (!scene->room_for_object(command.settings.object_id)) {
      outcome.skip = SkipReason::kSceneFull;
      return outcome;
    }
    outcome.replaced = scene->put_label(command.settings, command.text);
    return outcome;
  }

  ApplyOutcome operator()(const DeleteCommand& command) const {
    ApplyOutcome outcome;
    const std::optional<std::size_t> points = scene->remove_object(command.id);
    if (!points) {
      outcome.skip = SkipReason::kUnknownObject;
      return outcome;
    }
    outcome.points = *points;
    return outcome;
  }

  ApplyOutcome operator()(const SetCameraCommand& command) const {
    scene->set_camera(command.camera);
    return ApplyOutcome{};
  }

  ApplyOutcome operator()(const SetBackgroundCommand& command) const {
    scene->set_background(command.values);
    return ApplyOutcome{};
  }

  ApplyOutcome operator()(const RenderCommand&) const {
    ApplyOutcome outcome;
    outcome.renders = scene->count_render();
    outcome.objects = scene->object_count();
    outcome.points = scene->point_count();
    outcome.camera = scene->camera();
    return outcome;
  }
};

}  // namespace

ApplyOutcome Scene::apply(const SceneCommand& command) {
  return std::visit(Applier{this}, command);
}
