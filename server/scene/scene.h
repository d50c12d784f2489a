// scene.h: what the render server keeps of the scene that its clients draw.
//
// The scene is the sum of the commands received so far: objects by id, each
// with the settings of the "new" record that made it and the points that
// "write" records appended to it chunk by chunk, the last camera and
// background that were set, and the number of render requests. It is the
// server's own memory: it takes typed commands (scene_command.h) that the
// decoder made of the messages, so nothing here reads client bytes.
//
// Objects belong to their sender. The seed's records ("new", "write",
// "delete", "clearAll") carry no sender: their objects are keyed by their
// object_id alone, as sent, and belong to owner 0. The owned records
// (owned_records.h) carry their sender: each of those objects is built
// aside, out of the scene, from its "objBegin" to its "objEnd", then put in
// in one step under a key of the scene's own (from kFirstOwnedKey on, so
// never an object_id); an object of the same sender and name is replaced
// whole and keeps its key. So no message of one program reaches another's
// objects unless it names them (objRemove with of_owner).
//
// A client can send any number of messages, so the scene is bounded:
// kMaxObjects objects and kMaxPoints points in all, builds in progress
// included (so a replacement needs room for the old and the new object
// until it is swapped in), and each owner has at most kMaxBuildsPerOwner
// builds in progress (a begin past that drops the owner's oldest).
// apply() refuses a
// command that would pass a bound rather than let memory grow without end,
// and a command it refuses leaves the scene exactly as it was.
//
// Snapshots: snapshot() gives a read-only scene as it is now that shares
// every object with this one, so that a render hands its scene to the
// drawing thread without copying its points; it shares the map of them
// too, which the scene copies at its objects' next change (a render after
// a camera change alone copies nothing). An object is changed in place
// only while no snapshot shares it; the first change after a snapshot
// copies the object's header and the list of its full point runs, which
// stay shared, and its last run (at most PointList::kRunPoints points).
// Nothing a snapshot holds is written again, so it can be read on another
// thread while this scene goes on changing, and it lives as long as its
// holder keeps it. A plain copy (the copy constructor) shares nothing that
// can change: it copies each object's header and last run.
//
// Threads: one thread (the serving loop) owns a Scene and takes its
// snapshots; a snapshot may be read by any thread.

#ifndef QVX_SERVER_SCENE_SCENE_H_
#define QVX_SERVER_SCENE_SCENE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "scene_wire/scene_records.h"
#include "server/scene/run_list.h"
#include "server/scene/scene_command.h"
#include "server/scene/shape_settings.h"

// An object's points in the order received, held in runs (run_list.h).
using PointList = RunList<PointSample>;
// A mesh's triangles in the order received, likewise.
using FaceList = RunList<MeshFace>;

// The scene's key of an object: the object_id of the seed's records, or
// kFirstOwnedKey and up for an owned object, in the order first put in.
using ObjectKey = std::int64_t;
inline constexpr ObjectKey kFirstOwnedKey = ObjectKey{1} << 32;

// What an object keeps of the header of the "new" record that made it:
// its id, kind and colour. The header's other fields draw nothing; kept
// whole for each of kMaxObjects objects, they cost 10 MB.
struct ObjectSettings {
  std::int32_t object_id = 0;
  std::int32_t record_kind = 0;
  std::array<std::int32_t, 3> colour{};  // red, green, blue in percent, as sent

  static ObjectSettings of(const RecordHeader& header) {
    return {header.object_id, header.record_kind,
            {header.colour[0], header.colour[1], header.colour[2]}};
  }
};

// Who an owned object belongs to and how it is coloured; empty for the
// seed's records' objects (owner 0).
struct ObjectOwnership {
  std::uint64_t owner = 0;
  std::string owner_label;  // as the sender named itself
  std::string name;         // "" unnamed
  ColourOptions colours;
  // The colour, 0 to 1, as sent (the seed's is in percent, in settings).
  std::array<float, 3> colour{};
};

struct SceneObject {
  ObjectSettings settings;
  // Set for an owned object (owner != 0).
  std::shared_ptr<const ObjectOwnership> owned;
  // Kind 4 carries these in every "write" record; the latest one stands.
  std::uint8_t option_a = 0;
  std::uint8_t option_b = 0;
  float scalar_c = 0.0f;
  // In the order received. Kind 7 points carry x, y, z and value_1 only; the
  // other three values are zero. A mesh's (kind 9) are its vertices.
  PointList points;
  // The server's own kinds' settings (shape_settings.h), and a mesh's
  // triangles, each index below points.size().
  ShapeSettings shape;
  FaceList faces;

  // The scene's key (the object_id for the seed's records).
  ObjectKey key = 0;
  // While it is a build in progress: the points its "objBegin" declared,
  // and its place in a named group (parts > 1).
  std::size_t build_total = 0;
  std::uint32_t build_part = 0;
  std::uint32_t build_parts = 0;
  std::uint64_t build_group = 0;
  // The faces (kind 9) or bytes of text (kind 10) it declared.
  std::size_t build_items = 0;

  ObjectKey id() const { return key; }
  std::int32_t kind() const { return settings.record_kind; }
  std::uint64_t owner() const { return owned ? owned->owner : 0; }
  // "id 3" for the seed's records; "'coast' of demo.py 1234" (or
  // "#5 of ..." when unnamed) for an owned object.
  std::string title() const;
  // An owned object's name, or "#n" when unnamed; "" for the seed's.
  std::string short_name() const;
};

// How a scene holds an object: shared with the snapshots taken since it
// last changed. `generation` is the scene's generation when the object
// became this scene's own; an older one means a snapshot may share it.
struct SceneSlot {
  std::shared_ptr<SceneObject> object;
  std::uint64_t generation = 0;
};

// The scene's objects in id order, as (id, object) pairs:
// `for (const auto& [id, object] : scene.objects())`.
class SceneObjects {
 public:
  using Map = std::map<ObjectKey, SceneSlot>;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::pair<ObjectKey, const SceneObject&>;
    using difference_type = std::ptrdiff_t;

    const_iterator() = default;
    explicit const_iterator(Map::const_iterator at) : at_(at) {}
    value_type operator*() const { return {at_->first, *at_->second.object}; }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator==(const const_iterator& other) const {
      return at_ == other.at_;
    }

   private:
    Map::const_iterator at_;
  };

  explicit SceneObjects(const Map* map) : map_(map) {}
  const_iterator begin() const { return const_iterator(map_->begin()); }
  const_iterator end() const { return const_iterator(map_->end()); }
  std::size_t size() const { return map_->size(); }
  bool empty() const { return map_->empty(); }

 private:
  const Map* map_;
};

// What applying one command did, for the log line and the trace
// (command_report.h).
struct ApplyOutcome {
  SkipReason skip = SkipReason::kNone;  // kNone: applied
  // "write", "faces": the kind of the object written to (0 when there is
  // none) and the point count that kind reads, or the record's face count.
  std::int32_t kind = 0;
  std::uint32_t point_count = 0;
  bool replaced = false;    // "new" of an id that existed; "objEnd" of a name
  std::size_t removed = 0;  // "clearAll", "ownerClear", "objRemove": objects removed
  // "objEnd": the key the object was put in under; "objBegin": a build it
  // replaced or dropped (0 none).
  ObjectKey key = 0;
  std::uint64_t dropped_build = 0;
  // "objEnd" of a part of a group still short of parts: kept aside.
  std::uint32_t staged = 0;
  // "write": the object's points after it; "faces": its faces after it;
  // "delete": the points it held;
  // "render": the scene's points.
  std::size_t points = 0;
  // "render": the count including it, the objects, the camera.
  std::uint64_t renders = 0;
  std::size_t objects = 0;
  std::optional<CameraRecord> camera;

  bool applied() const { return skip == SkipReason::kNone; }
};

class Scene {
 public:
  static constexpr std::size_t kMaxObjects = 65536;
  // 117,440,512 bytes of points at 28 bytes each.
  static constexpr std::size_t kMaxPoints = std::size_t{1} << 22;
  // Meshes' triangles in all: 50,331,648 bytes at 12 bytes each.
  static constexpr std::size_t kMaxFaces = std::size_t{1} << 22;
  static constexpr std::size_t kMaxBuildsPerOwner = 8;

  Scene() = default;
  Scene(const Scene& other);
  Scene& operator=(const Scene& other);
  Scene(Scene&&) = default;
  Scene& operator=(Scene&&) = default;
  ~Scene() = default;

  // The scene as it is now, sharing its objects with this one (see above).
  std::shared_ptr<const Scene> snapshot();

  // A stamp of what the drawing is made of: the objects and the
  // background. Every change to them (and every mutable find_object) takes
  // a new stamp, unique in the process; the camera and the render count do
  // not. Two scenes of the same stamp (a snapshot and its scene, or two
  // snapshots with no such change between them) draw the same.
  std::uint64_t content_stamp() const { return content_stamp_; }

  // Applies one command, or refuses it with the reason and changes nothing.
  // The checks: "write" and "delete" need an existing id; "write" needs an
  // object of kind 4, 7 or 9 and at most 64 points; "faces" an existing
  // mesh, at most 150 faces, each index a vertex it holds; "label" at most
  // kMaxLabelBytes of text; "new" and "label" of a new id, "write" and
  // "faces" need room in the bounds.
  ApplyOutcome apply(const SceneCommand& command);

  // Adds the object described by `settings`, or replaces the one of the same
  // id (its points go). Returns true when it replaced one.
  bool put_object(const RecordHeader& settings);
  // Puts finished owned objects of one owner and name in, in one step:
  // they replace every object of that owner and name (reusing their keys
  // in order; left-over old ones are removed, into *removed), else take
  // new keys. Unnamed, each takes a new key. Returns the first key;
  // *replaced says whether any object was replaced.
  ObjectKey put_owned(std::vector<std::shared_ptr<SceneObject>> objects, bool* replaced,
                      std::size_t* removed);
  // A finished part of a named group, kept aside until the group's last
  // part: returns the whole group once it is complete (and forgets it),
  // else nothing. A part of another group of the same name drops the
  // parts kept so far.
  std::optional<std::vector<std::shared_ptr<SceneObject>>> stage_part(
      std::shared_ptr<SceneObject> part);
  // The mutable lookup makes the object this scene's own first (a copy when
  // a snapshot shares it); the pointer stays valid until the next
  // snapshot() or the object's removal or replacement.
  SceneObject* find_object(ObjectKey id);
  const SceneObject* find_object(ObjectKey id) const;
  // Appends to an object of find_object(); the caller has checked
  // room_for_points().
  void append_points(SceneObject* object, const PointSample* points,
                     std::size_t count);
  // Whether `count` more points stay within kMaxPoints.
  bool room_for_points(std::size_t count) const;
  // Appends faces to a mesh of find_object(); the caller has checked them
  // and room_for_faces().
  void append_faces(SceneObject* object, const MeshFace* faces,
                    std::size_t count);
  bool room_for_faces(std::size_t count) const;
  // Makes or replaces label `settings.object_id` (kind 10) with `text`.
  bool put_label(const RecordHeader& settings, const std::string& text);
  bool room_for_object(ObjectKey id) const;
  bool room_for_new_object() const;
  // Returns the number of points the object held, or nothing when no object
  // has that id.
  std::optional<std::size_t> remove_object(ObjectKey id);
  // Removes every object; camera, background and counters stay. Returns the
  // number of objects removed.
  std::size_t clear_objects();
  // Removes every object of `owner` (0: the seed's records') and, for an
  // owner, its builds in progress. Returns the objects removed.
  std::size_t clear_owner(std::uint64_t owner);
  // The keys of `owner`'s objects called `name` (several for a group).
  std::vector<ObjectKey> find_name(std::uint64_t owner, const std::string& name) const;

  // Builds in progress of owned objects (not drawn, not in objects()).
  // `build`: the sender (high 32 bits) and its build number.
  SceneObject* find_build(std::uint64_t owner, std::uint64_t build);
  // Starts a build, replacing one of the same owner and build number; when
  // the owner already has kMaxBuildsPerOwner, drops its oldest (returned).
  std::uint64_t start_build(std::uint64_t owner, std::uint64_t build,
                            std::shared_ptr<SceneObject> object);
  // Takes a build out of progress: nothing when there is none.
  std::shared_ptr<SceneObject> take_build(std::uint64_t owner, std::uint64_t build);
  void append_build_points(SceneObject* build, const PointSample* points,
                           std::size_t count);
  // Appends triangles to a mesh build; the caller has checked them and
  // room_for_faces().
  void append_build_faces(SceneObject* build, const MeshFace* faces, std::size_t count);
  std::size_t build_count() const { return builds_.size(); }
  std::size_t build_points() const { return build_points_; }

  void set_camera(const CameraRecord& camera) { camera_ = camera; }
  const std::optional<CameraRecord>& camera() const { return camera_; }
  void set_background(const std::array<std::uint8_t, 16>& values) {
    background_ = values;
    restamp();
  }
  const std::optional<std::array<std::uint8_t, 16>>& background() const {
    return background_;
  }

  // Counts one render request; returns the count including it.
  std::uint64_t count_render() { return ++render_count_; }
  std::uint64_t render_count() const { return render_count_; }

  SceneObjects objects() const { return SceneObjects(&map()); }
  // Whether `other` holds this scene's very objects through the same map:
  // a snapshot and the snapshots taken after it while the objects did not
  // change.
  bool shares_objects_with(const Scene& other) const {
    return objects_ != nullptr && objects_ == other.objects_;
  }
  std::size_t object_count() const { return map().size(); }
  std::size_t point_count() const { return point_count_; }
  std::size_t face_count() const { return face_count_; }

 private:
  struct Sharing {};
  // The snapshot's constructor: shares every object.
  Scene(Sharing, const Scene& other);
  SceneObject* own(SceneSlot* slot);
  void restamp();
  // What a build (or a staged part) holds of the bounds: counted in, out.
  void hold(const SceneObject& build);
  void unhold(const SceneObject& build);
  const SceneObjects::Map& map() const;
  // The map to change: a copy of it first when a snapshot shares it.
  SceneObjects::Map& own_map();

  // Shared with the snapshots taken since it last changed (map_shared_):
  // a snapshot of a scene whose objects did not change since the last one
  // (a render after a camera change) copies no map.
  std::shared_ptr<SceneObjects::Map> objects_;
  bool map_shared_ = false;
  // Bumped by every snapshot: a slot of an older generation may be shared.
  std::uint64_t generation_ = 0;
  std::uint64_t content_stamp_ = 0;  // 0: no object, no background yet
  std::size_t point_count_ = 0;  // the sum over objects_, kept for the bound
  std::size_t face_count_ = 0;   // likewise
  // Serving side only (a snapshot has none): builds in progress by (owner,
  // build), their points, the owned objects' keys by (owner, name).
  using BuildKey = std::pair<std::uint64_t, std::uint64_t>;
  std::map<BuildKey, std::shared_ptr<SceneObject>> builds_;
  std::size_t build_points_ = 0;
  std::size_t build_faces_ = 0;
  using NameKey = std::pair<std::uint64_t, std::string>;
  std::map<NameKey, std::vector<ObjectKey>> names_;
  // Finished parts of named groups whose last part has not ended: by
  // owner and name, the group's number and its parts in place.
  struct Staged {
    std::uint64_t group = 0;
    std::size_t have = 0;
    std::vector<std::shared_ptr<SceneObject>> parts;
  };
  std::map<NameKey, Staged> staged_;
  std::size_t staged_objects_ = 0;
  ObjectKey next_owned_key_ = kFirstOwnedKey;
  std::optional<CameraRecord> camera_;
  std::optional<std::array<std::uint8_t, 16>> background_;
  std::uint64_t render_count_ = 0;
};

#endif  // QVX_SERVER_SCENE_SCENE_H_
