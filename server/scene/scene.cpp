// scene.cpp: the scene model's bookkeeping, and the commands applied to it.
// Each command checks everything before it changes anything, so that a
// refused command leaves the scene exactly as it was.
//
// Sections: copies and snapshots; objects; the commands.

#include "server/scene/scene.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <utility>
#include <variant>

// ---------------------------------------------------------------------------
// Titles

// Built by appending: GCC 12 warns falsely (-Wrestrict) on a literal
// added to a temporary string at -O3.
std::string SceneObject::short_name() const {
  // An object without an owner record has no short name, so the result is empty. An owned one
  // gives its bare name, or, when it has none, a number counted from the first owned key: key
  // kFirstOwnedKey gives "#1", kFirstOwnedKey + 4 gives "#5".
  if (!owned) return {};
  if (!owned->name.empty()) return owned->name;
  std::string text(1, '#');
  text += std::to_string(key - kFirstOwnedKey + 1);
  return text;
}

// Unowned objects read as "id 7". Owned ones read as "'name' of label" when named and as "#5 of
// label" when not; the quotes are added here because short_name() returns a name bare.
std::string SceneObject::title() const {
  std::string text;
  if (!owned) {
    text = "id ";
    text += std::to_string(key);
    return text;
  }
  text = owned->name.empty() ? short_name() : "'" + owned->name + "'";
  text += " of ";
  text += owned->owner_label;
  return text;
}

// ---------------------------------------------------------------------------
// Copies and snapshots

Scene::Scene(const Scene& other)
    : content_stamp_(other.content_stamp_),
      point_count_(other.point_count_),
      face_count_(other.face_count_),
      build_points_(other.build_points_),
      build_faces_(other.build_faces_),
      names_(other.names_),
      staged_objects_(other.staged_objects_),
      next_owned_key_(other.next_owned_key_),
      camera_(other.camera_),
      background_(other.background_),
      render_count_(other.render_count_) {
  // This scene has no map yet, so own_map() makes an empty one. Each object is then copied and
  // stamped with this scene's own generation, which lets later changes write to it in place. Ids
  // stay the same, so the copied names_ still point at the right objects.
  SceneObjects::Map& objects = own_map();
  for (const auto& [id, slot] : other.map()) {
    objects.emplace(id, SceneSlot{std::make_shared<SceneObject>(*slot.object),
                                  generation_});
  }
  // Builds are changed in place through their pointers, so sharing them would let points sent to
  // one scene show up in the other. The build counts came over in the initializer list; calling
  // hold() here would count them twice.
  for (const auto& [key, build] : other.builds_) {
    builds_.emplace(key, std::make_shared<SceneObject>(*build));
  }
  for (const auto& [key, staged] : other.staged_) {
    // A part that has not arrived is a null place, and it stays null in the copy so that the
    // places filled still agree with `have`.
    Staged copy{staged.group, staged.have, {}};
    for (const auto& part : staged.parts) {
      copy.parts.push_back(part ? std::make_shared<SceneObject>(*part) : nullptr);
    }
    staged_.emplace(key, std::move(copy));
  }
}

Scene& Scene::operator=(const Scene& other) {
  // The copy is finished before anything here is replaced, so an exception while copying leaves
  // this scene as it was.
  if (this != &other) *this = Scene(other);
  return *this;
}

// Shares the map by pointer, so the cost does not grow with the number of objects. Names, builds
// and staged parts are left out, because the result is only for reading: snapshot() hands it out
// as const.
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
  // A scene has no map until own_map() is first called; until then readers get this one empty map,
  // and reading allocates nothing.
  static const SceneObjects::Map kNone;
  return objects_ != nullptr ? *objects_ : kNone;
}

SceneObjects::Map& Scene::own_map() {
  // Every change to the map goes through here. Copying a shared map copies the slots, not the
  // objects they point to; own() copies an object later, when it is changed. Iterators and
  // references taken from map() before this call may belong to the old map, so look the id up
  // again afterwards.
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
  // The next own_map() copies the map. The flag is not lowered when the snapshot goes away, so
  // that one copy is made even if nobody holds the snapshot any more.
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
  // The stamp changes when write access is handed out, before the caller writes. append_points()
  // and append_faces() do not restamp; they rely on the object having come through here.
  restamp();
  // With a slot and scene both at generation 5, a snapshot moves the scene to 6. The first change
  // then sees 5 against 6, copies the object and marks the slot 6; further changes write in place
  // until the next snapshot. The slot must come from own_map(), since a slot in a shared map is
  // the snapshot's too.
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
  fresh->key = settings.object_id;
  SceneObjects::Map& objects = own_map();
  auto found = objects.find(settings.object_id);
  // The old object's points and faces leave the totals. Nothing is added for the new one, which
  // starts empty and is counted as records are appended to it.
  if (found != objects.end()) {
    point_count_ -= found->second.object->points.size();
    face_count_ -= found->second.object->faces.size();
    found->second = SceneSlot{std::move(fresh), generation_};
    return true;
  }
  objects.emplace(settings.object_id, SceneSlot{std::move(fresh), generation_});
  return false;
}

ObjectKey Scene::put_owned(std::vector<std::shared_ptr<SceneObject>> fresh, bool* replaced,
                           std::size_t* removed) {
  restamp();
  *replaced = false;
  *removed = 0;
  // The caller passes at least one object, each with `owned` set and all of one owner and name, as
  // just the first is asked. This reference stays valid after the objects are moved below, because
  // the slots then keep them alive.
  const ObjectOwnership& owned = *fresh.front()->owned;
  const NameKey name{owned.owner, owned.name};
  // Keys now in use under this name, which the new objects take over in order. With old keys 10,
  // 11, 12 and two new objects, 10 and 11 are replaced, 12 is removed and the name then lists 10
  // and 11. Unnamed objects find no old keys, so they always get new ones.
  std::vector<ObjectKey> old;
  if (!owned.name.empty()) {
    if (auto found = names_.find(name); found != names_.end()) old = found->second;
  }
  SceneObjects::Map& objects = own_map();
  std::vector<ObjectKey> keys;
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    point_count_ += fresh[i]->points.size();
    face_count_ += fresh[i]->faces.size();
    if (i < old.size()) {
      // at() relies on names_ listing only keys that are in the map; remove_object() and
      // clear_objects() keep that true by trimming the names along with the objects.
      SceneSlot& slot = objects.at(old[i]);
      point_count_ -= slot.object->points.size();
      face_count_ -= slot.object->faces.size();
      fresh[i]->key = old[i];
      slot = SceneSlot{std::move(fresh[i]), generation_};
      *replaced = true;
      keys.push_back(old[i]);
    } else {
      // The counter only moves up, and clearing the scene does not reset it, so a key from a
      // removed object is not handed out again.
      const ObjectKey key = next_owned_key_++;
      fresh[i]->key = key;
      objects.emplace(key, SceneSlot{std::move(fresh[i]), generation_});
      keys.push_back(key);
    }
  }
  // The new version has fewer parts than the old one, so the parts left over go.
  for (std::size_t i = keys.size(); i < old.size(); ++i) {
    auto found = objects.find(old[i]);
    point_count_ -= found->second.object->points.size();
    face_count_ -= found->second.object->faces.size();
    objects.erase(found);
    ++*removed;
  }
  if (!owned.name.empty()) names_[name] = keys;
  return keys.front();
}

std::optional<std::vector<std::shared_ptr<SceneObject>>> Scene::stage_part(
    std::shared_ptr<SceneObject> part) {
  const NameKey name{part->owned->owner, part->owned->name};
  // A name seen for the first time gets an empty entry here. Its zero places differ from the
  // part's build_parts, so the test below sets it up in the same way as a new group does.
  Staged& staged = staged_[name];
  // A part of another group, or with another number of parts, starts the set afresh. Parts kept
  // from the old set are dropped and their points, faces and object places given back, so parts of
  // two versions are never mixed.
  if (staged.group != part->build_group || staged.parts.size() != part->build_parts) {
    for (const auto& kept : staged.parts) {
      if (kept) unhold(*kept);
    }
    staged_objects_ -= staged.have;
    staged = Staged{part->build_group, 0, {}};
    staged.parts.resize(part->build_parts);
  }
  // build_part is below build_parts, which the begin command checked, so the index is in range.
  std::shared_ptr<SceneObject>& place = staged.parts[part->build_part];
  // The same part sent again takes the place of the earlier one; `have` then stays as it is, or
  // the set would look whole with a place still null.
  if (place) {
    unhold(*place);
  } else {
    ++staged.have;
    ++staged_objects_;
  }
  // take_build() released this object's counts when the build ended, so they are taken up again
  // while the part waits.
  hold(*part);
  place = std::move(part);
  if (staged.have < staged.parts.size()) return std::nullopt;
  // The set is whole. Its counts are released here and put_owned() adds them to the scene's
  // totals, so the caller should pass the result straight on: in between, these points are counted
  // nowhere.
  std::vector<std::shared_ptr<SceneObject>> whole = std::move(staged.parts);
  for (const auto& kept : whole) unhold(*kept);
  staged_objects_ -= staged.have;
  staged_.erase(name);
  return whole;
}

std::vector<ObjectKey> Scene::find_name(std::uint64_t owner, const std::string& name) const {
  auto found = names_.find({owner, name});
  if (found == names_.end()) return {};
  // A copy, so that a caller can remove these objects in a loop while remove_object() edits the
  // list itself.
  return found->second;
}

SceneObject* Scene::find_build(std::uint64_t owner, std::uint64_t build) {
  auto found = builds_.find({owner, build});
  return found == builds_.end() ? nullptr : found->second.get();
}

std::uint64_t Scene::start_build(std::uint64_t owner, std::uint64_t build,
                                 std::shared_ptr<SceneObject> object) {
  std::uint64_t dropped = 0;
  // Beginning a number again discards what was sent under it. This frees one of the owner's
  // places, so the limit below then has nothing more to drop.
  if (auto same = builds_.find({owner, build}); same != builds_.end()) {
    unhold(*same->second);
    builds_.erase(same);
    dropped = build;
  }
  // The owner's builds lie together in the map, oldest number first.
  auto first = builds_.lower_bound({owner, 0});
  std::size_t owned = 0;
  for (auto at = first; at != builds_.end() && at->first.first == owner; ++at) ++owned;
  // At the limit the build with the lowest number makes way: were the limit 3, an owner with
  // builds 5, 6 and 9 would lose 5. The return value tells which number was dropped, 0 for none.
  if (owned >= kMaxBuildsPerOwner) {
    dropped = first->first.second;
    unhold(*first->second);
    builds_.erase(first);
  }
  // No hold() is needed, as a build comes in without points or faces; append_build_points() and
  // append_build_faces() count what it gains later.
  builds_.emplace(BuildKey{owner, build}, std::move(object));
  return dropped;
}

std::shared_ptr<SceneObject> Scene::take_build(std::uint64_t owner, std::uint64_t build) {
  auto found = builds_.find({owner, build});
  if (found == builds_.end()) return nullptr;
  std::shared_ptr<SceneObject> object = std::move(found->second);
  builds_.erase(found);
  // From here the build counts towards neither the builds nor the scene. The caller either puts it
  // in, stages it, or lets it go by dropping the pointer.
  unhold(*object);
  return object;
}

void Scene::append_build_points(SceneObject* build, const PointSample* points,
                                std::size_t count) {
  build->points.append(points, count);
  build_points_ += count;
}

void Scene::append_build_faces(SceneObject* build, const MeshFace* faces, std::size_t count) {
  build->faces.append(faces, count);
  build_faces_ += count;
}

void Scene::hold(const SceneObject& build) {
  // hold() and unhold() must see the same sizes for an object, so a held one may grow only through
  // the append_build functions; otherwise the unsigned totals would drift or wrap.
  build_points_ += build.points.size();
  build_faces_ += build.faces.size();
}

void Scene::unhold(const SceneObject& build) {
  build_points_ -= build.points.size();
  build_faces_ -= build.faces.size();
}

SceneObject* Scene::find_object(ObjectKey id) {
  // Looked up in the readable map first, so that an unknown id neither copies a shared map nor
  // changes the stamp. A known id does both when needed, even if the caller then writes nothing;
  // use the const overload for reading.
  if (map().count(id) == 0) return nullptr;
  return own(&own_map().find(id)->second);
}

const SceneObject* Scene::find_object(ObjectKey id) const {
  auto found = map().find(id);
  return found == map().end() ? nullptr : found->second.object.get();
}

void Scene::append_points(SceneObject* object, const PointSample* points,
                          std::size_t count) {
  object->points.append(points, count);
  point_count_ += count;
}

bool Scene::room_for_points(std::size_t count) const {
  // Subtracting from the limit keeps a huge count from overflowing a sum. It relies on the totals
  // never passing kMaxPoints. With a limit of 100, 60 in the scene and 30 in builds, 10 fit and 11
  // do not. An object being replaced still counts until its successor is put in.
  return count <= kMaxPoints - point_count_ - build_points_;
}

void Scene::append_faces(SceneObject* object, const MeshFace* faces,
                         std::size_t count) {
  object->faces.append(faces, count);
  face_count_ += count;
}

bool Scene::room_for_faces(std::size_t count) const {
  return count <= kMaxFaces - face_count_ - build_faces_;
}

bool Scene::put_label(const RecordHeader& settings, const std::string& text) {
  RecordHeader header = settings;
  // The kind is set here whatever the record said, since it decides how later commands treat the
  // object.
  header.record_kind = kKindLabel;
  const bool replaced = put_object(header);
  // put_object() has just stored this object at the current generation, so find_object() returns
  // it without another copy.
  find_object(header.object_id)->shape.text = text;
  return replaced;
}

bool Scene::room_for_object(ObjectKey id) const {
  // A known id is replaced in its place and adds no object, so it passes even when the scene is
  // full.
  return room_for_new_object() || map().count(id) != 0;
}

bool Scene::room_for_new_object() const {
  // Builds and staged parts count as objects already. A place is thus reserved at the begin, and
  // the end of a build need not ask for room again.
  return map().size() + builds_.size() + staged_objects_ < kMaxObjects;
}

std::optional<std::size_t> Scene::remove_object(ObjectKey id) {
  if (map().count(id) == 0) return std::nullopt;
  SceneObjects::Map& objects = own_map();
  auto found = objects.find(id);
  restamp();
  const SceneObject& object = *found->second.object;
  // The key is taken out of its name's list, and the name goes with its last key. For an object in
  // parts only this part leaves the list.
  if (object.owned && !object.owned->name.empty()) {
    auto named = names_.find({object.owned->owner, object.owned->name});
    if (named != names_.end()) {
      std::erase(named->second, id);
      if (named->second.empty()) names_.erase(named);
    }
  }
  // Read before the erase, which may destroy the object that `object` refers to. A snapshot that
  // shares it keeps its own.
  const std::size_t points = object.points.size();
  point_count_ -= points;
  face_count_ -= found->second.object->faces.size();
  objects.erase(found);
  return points;
}

std::size_t Scene::clear_owner(std::uint64_t owner) {
  // Owner 0 has no builds or parts to drop. For other owners the unfinished work goes too, so that
  // a later end command cannot bring back an object after the clear.
  if (owner != 0) {
    for (auto at = builds_.lower_bound({owner, 0});
         at != builds_.end() && at->first.first == owner;) {
      unhold(*at->second);
      at = builds_.erase(at);
    }
    for (auto at = staged_.lower_bound({owner, std::string()});
         at != staged_.end() && at->first.first == owner;) {
      for (const auto& kept : at->second.parts) {
        if (kept) unhold(*kept);
      }
      staged_objects_ -= at->second.have;
      at = staged_.erase(at);
    }
  }
  // The keys are collected first because remove_object() changes the map, and may replace a shared
  // one with a copy, which a loop over it would not survive. The result counts objects only, not
  // dropped builds or parts.
  std::vector<ObjectKey> keys;
  for (const auto& [key, slot] : map()) {
    if (slot.object->owner() == owner) keys.push_back(key);
  }
  for (ObjectKey key : keys) remove_object(key);
  return keys.size();
}

std::size_t Scene::clear_objects() {
  // Builds and staged parts are kept with their counts and can still be finished afterwards. An
  // already empty scene keeps its stamp.
  const std::size_t removed = map().size();
  if (removed != 0) restamp();
  // Nothing of the old map is kept, so a shared one is not copied first.
  objects_ = std::make_shared<SceneObjects::Map>();
  map_shared_ = false;
  point_count_ = 0;
  face_count_ = 0;
  names_.clear();
  return removed;
}

// ---------------------------------------------------------------------------
// The commands

namespace {

// One overload for each kind of command, chosen by std::visit; a new command type does not compile
// until it has one here. A refusal sets `skip` and returns before the scene is changed, except
// that an incomplete build is dropped.
struct Applier {
  Scene* scene;

  // The seed's records' objects only: another program's owned objects
  // stay (docs/server.md, "Many programs, one scene").
  ApplyOutcome operator()(const ClearAllCommand&) const {
    ApplyOutcome outcome;
    const SceneObjects objects = scene->objects();
    bool any_owned = false;
    for (const auto& [key, object] : objects) any_owned = any_owned || key >= kFirstOwnedKey;
    // clear_objects() also empties the name table, which is right only when no owned object is
    // present. Otherwise the objects are removed one by one.
    outcome.removed = any_owned ? scene->clear_owner(0) : scene->clear_objects();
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
    // The count comes from the command, and the fixed array below has kPointsPerRecord places, so
    // this must come before the count is used.
    if (count > kPointsPerRecord) {
      outcome.skip = SkipReason::kTooManyPoints;
      return outcome;
    }
    if (!scene->room_for_points(count)) {
      outcome.skip = SkipReason::kSceneFull;
      return outcome;
    }
    // Asked for only after all checks, because this call restamps and may copy the object. `found`
    // may then be the snapshot's old copy, so the lines below use `object`.
    SceneObject* object = scene->find_object(command.id);
    if (outcome.kind == kKindMesh) {
      // A mesh's vertices: all 28 bytes, as a polyline's.
      scene->append_points(object, command.slots.data(), count);
    } else if (outcome.kind == kKindPolyline) {
      // These belong to the whole polyline, not to this batch of points: the latest write decides
      // them for earlier points too.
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
    // remove_object() looks the id up before it changes anything, so no separate check is needed
    // here.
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

  ApplyOutcome operator()(const ObjectBeginCommand& command) const {
    // Starts a build that stays out of the visible scene until its end command. The totals
    // declared here are what later records are measured against.
    ApplyOutcome outcome;
    outcome.kind = command.kind;
    // A mesh's items are its triangles, a label's the bytes of its text
    // (at one point); the other kinds have none. A mesh's values are a
    // scalar or a colour, never a vector.
    const bool mesh = command.kind == kKindMesh;
    const bool label = command.kind == kKindLabel;
    const bool items_known =
        mesh ? command.item_total <= Scene::kMaxFaces &&
                   command.reading != static_cast<std::uint8_t>(ValueReading::kVector)
        : label ? command.point_total == 1 && command.item_total <= kMaxLabelBytes
                : command.item_total == 0;
    // The numbers are checked here because they are cast to enums below and later used as an index
    // and a size. Zero or one part means a whole object; more need a name to be gathered under,
    // and are for polylines and point objects only. A given range must be finite, and low may
    // equal high.
    const bool known =
        (command.kind == kKindPolyline || command.kind == kKindPointObject || mesh || label) &&
        items_known && (command.parts <= 1 || !(mesh || label)) &&
        command.reading <= static_cast<std::uint8_t>(ValueReading::kColour) &&
        command.colour_map < kColourMapCount &&
        command.range_kind <= static_cast<std::uint8_t>(RangeKind::kScale) &&
        command.point_total <= Scene::kMaxPoints &&
        (command.range_kind != static_cast<std::uint8_t>(RangeKind::kGiven) ||
         (std::isfinite(command.range_low) && std::isfinite(command.range_high) &&
          command.range_low <= command.range_high)) &&
        (command.range_kind != static_cast<std::uint8_t>(RangeKind::kScale) ||
         !command.scale.empty()) &&
        (command.parts <= 1 || (command.part < command.parts && !command.name.empty() &&
                                command.parts <= Scene::kMaxObjects));
    if (!known) {
      outcome.skip = SkipReason::kBadObject;
      return outcome;
    }
    // Room for one more object; a build of the same number gives its own.
    if (scene->find_build(command.owner, command.build) == nullptr &&
        !scene->room_for_new_object()) {
      outcome.skip = SkipReason::kSceneFull;
      return outcome;
    }
    auto owned = std::make_shared<ObjectOwnership>();
    owned->owner = command.owner;
    owned->owner_label = command.owner_label;
    owned->name = command.name;
    owned->colours.map = static_cast<ColourMapId>(command.colour_map);
    owned->colours.range = static_cast<RangeKind>(command.range_kind);
    owned->colours.low = command.range_low;
    owned->colours.high = command.range_high;
    owned->colours.scale = command.scale;
    owned->colours.scale_label = command.scale_label;
    owned->colour = command.colour;
    auto object = std::make_shared<SceneObject>();
    object->settings.record_kind = command.kind;
    for (std::size_t c = 0; c < 3; ++c) {
      // Colours are kept in hundredths, so 0.5 becomes 50. A NaN or infinity is taken as 0 first,
      // since lround() gives no specified result for it.
      const float unit = std::isfinite(command.colour[c]) ? command.colour[c] : 0.0f;
      object->settings.colour[c] = static_cast<std::int32_t>(std::lround(unit * 100.0f));
    }
    object->option_a = command.draw;
    object->option_b = command.reading;
    object->scalar_c = command.size;
    if (label) {
      // The text's height, as the seed-style "label"'s scalar_a.
      if (std::isfinite(command.size_px) && command.size_px > 0.0f) {
        object->shape.text_pixels = command.size_px;
      }
    } else if (mesh) {
      // The mesh's flags are worked out from the drawing bits, the reading and the range: edges,
      // scalars and a given range set three flags. With another kind of range, kMeshRange stays
      // clear and the range fields keep their defaults.
      std::int32_t flags = (command.draw & kDrawBitEdges) != 0 ? kMeshWireframe : 0;
      if (command.reading == static_cast<std::uint8_t>(ValueReading::kScalar)) {
        flags |= kMeshScalars;
      }
      if (command.reading == static_cast<std::uint8_t>(ValueReading::kColour)) {
        flags |= kMeshColours;
      }
      if (command.range_kind == static_cast<std::uint8_t>(RangeKind::kGiven)) {
        flags |= kMeshRange;
        object->shape.range_low = static_cast<float>(command.range_low);
        object->shape.range_high = static_cast<float>(command.range_high);
      }
      object->shape.mesh_flags = flags;
    } else if (std::isfinite(command.size_px) && command.size_px >= 1.0f) {
      // As the seed's word_a: whole pixels, clamped; not a positive number: 0.
      object->shape.marker_pixels =
          std::min(std::floor(command.size_px), static_cast<float>(kMaxMarkerPixels));
    }
    object->build_items = command.item_total;
    object->owned = std::move(owned);
    object->build_total = command.point_total;
    // A whole object leaves these fields alone; the end command takes more than one part as the
    // sign that the object must be staged.
    if (command.parts > 1) {
      object->build_part = command.part;
      object->build_parts = command.parts;
      object->build_group = command.group;
    }
    outcome.dropped_build = scene->start_build(command.owner, command.build, std::move(object));
    return outcome;
  }

  ApplyOutcome operator()(const ObjectPointsCommand& command) const {
    ApplyOutcome outcome;
    // Builds are in no snapshot, so they are changed in place without own(), and the stamp stays:
    // nothing visible changes until the end.
    SceneObject* build = scene->find_build(command.owner, command.build);
    if (build == nullptr) {
      outcome.skip = SkipReason::kUnknownBuild;
      return outcome;
    }
    outcome.kind = build->kind();
    outcome.point_count = command.count;
    // Points must follow on exactly from those held, so a repeated or skipped record is refused.
    // The subtraction below cannot wrap, because this same check keeps the size within the total:
    // with 10000 declared and 8000 held, 2000 more pass and 2500 do not.
    const std::size_t total = build->build_total;
    if (command.count > kPointsPerRecord) {
      outcome.skip = SkipReason::kTooManyPoints;
    } else if (command.first != build->points.size()) {
      outcome.skip = SkipReason::kOutOfOrder;
    } else if (command.count > total - build->points.size()) {
      outcome.skip = SkipReason::kBeyondTotal;
    } else if (!scene->room_for_points(command.count)) {
      outcome.skip = SkipReason::kSceneFull;
    }
    if (!outcome.applied()) return outcome;
    scene->append_build_points(build, command.points.data(), command.count);
    outcome.points = build->points.size();
    return outcome;
  }

  ApplyOutcome operator()(const ObjectEndCommand& command) const {
    ApplyOutcome outcome;
    // Taken out before the checks, so the build is gone whether or not it proves complete; after a
    // refusal the client has to begin again.
    std::shared_ptr<SceneObject> build = scene->take_build(command.owner, command.build);
    if (build == nullptr) {
      outcome.skip = SkipReason::kUnknownBuild;
      return outcome;
    }
    outcome.kind = build->kind();
    outcome.points = build->points.size();
    const std::size_t declared = build->build_total;
    // What was received, in the unit that the begin used for item_total: faces for a mesh, bytes
    // for a label, and 0 for other kinds.
    const std::size_t items = build->kind() == kKindMesh    ? build->faces.size()
                              : build->kind() == kKindLabel ? build->shape.text.size()
                                                            : 0;
    if (command.point_total != declared || build->points.size() != declared ||
        command.item_total != build->build_items || items != build->build_items) {
      // Dropped: a build that missed points, faces or text would show a
      // wrong object.
      outcome.skip = SkipReason::kIncomplete;
      return outcome;
    }
    if (build->kind() == kKindLabel) {
      // The point exists: a label's begin requires a point_total of 1, and the check above found
      // all points present.
      const PointSample& at = build->points[0];
      build->shape.position = {at.x, at.y, at.z};
    }
    if (build->build_parts > 1) {
      // Until the last part arrives the result is empty, and the visible scene, with any older
      // version of the object, stays as it is. The last part hands back the full set, which goes
      // in as one change.
      auto whole = scene->stage_part(std::move(build));
      if (!whole) {
        outcome.staged = 1;
        return outcome;
      }
      outcome.key = scene->put_owned(std::move(*whole), &outcome.replaced, &outcome.removed);
      return outcome;
    }
    std::vector<std::shared_ptr<SceneObject>> one;
    one.push_back(std::move(build));
    outcome.key = scene->put_owned(std::move(one), &outcome.replaced, &outcome.removed);
    return outcome;
  }

  ApplyOutcome operator()(const ObjectFacesCommand& command) const {
    ApplyOutcome outcome;
    SceneObject* build = scene->find_build(command.owner, command.build);
    if (build == nullptr) {
      outcome.skip = SkipReason::kUnknownBuild;
      return outcome;
    }
    outcome.kind = build->kind();
    outcome.point_count = command.count;
    if (build->kind() != kKindMesh) {
      outcome.skip = SkipReason::kNoFacesForKind;
      return outcome;
    }
    // The same order of checks as for points, with build_items as the total; have never exceeds
    // it, so the subtraction cannot wrap.
    const std::size_t have = build->faces.size();
    if (command.count > kFacesPerObjectRecord) {
      outcome.skip = SkipReason::kTooManyFaces;
    } else if (command.first != have) {
      outcome.skip = SkipReason::kOutOfOrder;
    } else if (command.count > build->build_items - have) {
      outcome.skip = SkipReason::kBeyondTotal;
    } else if (!scene->room_for_faces(command.count)) {
      outcome.skip = SkipReason::kSceneFull;
    }
    if (!outcome.applied()) return outcome;
    // Every index names one of the vertices the begin declared: the build
    // is put in only with all of them, so a mesh never names a vertex it
    // does not hold.
    const std::size_t vertices = build->build_total;
    for (std::uint32_t i = 0; i < command.count; ++i) {
      const MeshFace& f = command.faces[i];
      if (f.a >= vertices || f.b >= vertices || f.c >= vertices) {
        outcome.skip = SkipReason::kFaceOutOfRange;
        return outcome;
      }
    }
    scene->append_build_faces(build, command.faces.data(), command.count);
    outcome.points = build->faces.size();
    return outcome;
  }

  ApplyOutcome operator()(const ObjectTextCommand& command) const {
    ApplyOutcome outcome;
    SceneObject* build = scene->find_build(command.owner, command.build);
    if (build == nullptr) {
      outcome.skip = SkipReason::kUnknownBuild;
      return outcome;
    }
    outcome.kind = build->kind();
    // Text counts towards neither points nor faces, so no room is asked for; the begin has already
    // held build_items to kMaxLabelBytes.
    std::string& text = build->shape.text;
    if (build->kind() != kKindLabel) {
      outcome.skip = SkipReason::kNoTextForKind;
    } else if (command.count > kTextPerObjectRecord) {
      outcome.skip = SkipReason::kLabelTooLong;
    } else if (command.first != text.size()) {
      outcome.skip = SkipReason::kOutOfOrder;
    } else if (command.count > build->build_items - text.size()) {
      outcome.skip = SkipReason::kBeyondTotal;
    }
    if (!outcome.applied()) return outcome;
    text += command.text;
    outcome.points = text.size();
    return outcome;
  }

  ApplyOutcome operator()(const ObjectRemoveCommand& command) const {
    ApplyOutcome outcome;
    std::vector<ObjectKey> keys;
    // Without of_owner the sender's own name is looked up. With it, objects are matched by owner
    // label, so if several owners bear the same label, the objects of each are found. The keys are
    // gathered first because removal changes the map.
    if (command.of_owner.empty()) {
      keys = scene->find_name(command.owner, command.name);
    } else {
      for (const auto& [key, object] : scene->objects()) {
        if (object.owned && object.owned->owner_label == command.of_owner &&
            object.owned->name == command.name) {
          keys.push_back(key);
        }
      }
    }
    // An empty name is refused even when keys were found: the search by label would otherwise
    // match every unnamed object of that owner.
    if (keys.empty() || command.name.empty()) {
      outcome.skip = SkipReason::kUnknownName;
      return outcome;
    }
    for (ObjectKey key : keys) outcome.points += scene->remove_object(key).value_or(0);
    outcome.removed = keys.size();
    return outcome;
  }

  ApplyOutcome operator()(const OwnerClearCommand& command) const {
    ApplyOutcome outcome;
    outcome.removed = scene->clear_owner(command.owner);
    return outcome;
  }

  ApplyOutcome operator()(const RenderCommand&) const {
    ApplyOutcome outcome;
    // Nothing is drawn here: the render is counted, and the outcome carries the totals and the
    // camera as they stand at this command.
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
