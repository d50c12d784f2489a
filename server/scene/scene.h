// scene.h: what the render server keeps of the scene that its clients draw.
//
// The scene is the sum of the commands received so far: objects by id, each
// with the settings of the "new" record that made it and the points that
// "write" records appended to it chunk by chunk, the last camera and
// background that were set, and the number of render requests. It is the
// server's own memory: it takes typed commands (scene_command.h) that the
// decoder made of the messages, so nothing here reads client bytes.
//
// A client can send any number of messages, so the scene is bounded:
// kMaxObjects objects and kMaxPoints points in all. apply() refuses a
// command that would pass a bound rather than let memory grow without end,
// and a command it refuses leaves the scene exactly as it was.
//
// Threads: one thread (the serving loop) owns a Scene.

#ifndef QVX_SERVER_SCENE_SCENE_H_
#define QVX_SERVER_SCENE_SCENE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "scene_wire/scene_records.h"
#include "server/scene/scene_command.h"

struct SceneObject {
  // The header of the "new" record: id, kind, colour and the pass-through
  // settings. The command text in it is "new".
  RecordHeader settings{};
  // Kind 4 carries these in every "write" record; the latest one stands.
  std::uint8_t option_a = 0;
  std::uint8_t option_b = 0;
  float scalar_c = 0.0f;
  // In the order received. Kind 7 points carry x, y, z and value_1 only; the
  // other three values are zero.
  std::vector<PointSample> points;

  std::int32_t id() const { return settings.object_id; }
  std::int32_t kind() const { return settings.record_kind; }
};

// What applying one command did, for the log line and the trace
// (command_report.h).
struct ApplyOutcome {
  SkipReason skip = SkipReason::kNone;  // kNone: applied
  // "write": the kind of the object written to (0 when there is none) and
  // the point count that kind reads.
  std::int32_t kind = 0;
  std::uint32_t point_count = 0;
  bool replaced = false;    // "new" of an id that existed
  std::size_t removed = 0;  // "clearAll": the objects removed
  // "write": the object's points after it; "delete": the points it held;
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
  static constexpr std::size_t kMaxPoints = std::size_t{1} << 22;  // ~117 MB

  // Applies one command, or refuses it with the reason and changes nothing.
  // The checks: "write" and "delete" need an existing id; "write" needs an
  // object of kind 4 or 7 and at most 64 points; "new" of a new id and
  // "write" need room in the bounds.
  ApplyOutcome apply(const SceneCommand& command);

  // Adds the object described by `settings`, or replaces the one of the same
  // id (its points go). Returns true when it replaced one.
  bool put_object(const RecordHeader& settings);
  SceneObject* find_object(std::int32_t id);
  const SceneObject* find_object(std::int32_t id) const;
  // Appends to an existing object; the caller has checked room_for_points().
  void append_points(SceneObject* object, const PointSample* points,
                     std::size_t count);
  // Whether `count` more points stay within kMaxPoints.
  bool room_for_points(std::size_t count) const;
  bool room_for_object(std::int32_t id) const;
  // Returns the number of points the object held, or nothing when no object
  // has that id.
  std::optional<std::size_t> remove_object(std::int32_t id);
  // Removes every object; camera, background and counters stay. Returns the
  // number of objects removed.
  std::size_t clear_objects();

  void set_camera(const CameraRecord& camera) { camera_ = camera; }
  const std::optional<CameraRecord>& camera() const { return camera_; }
  void set_background(const std::array<std::uint8_t, 16>& values) {
    background_ = values;
  }
  const std::optional<std::array<std::uint8_t, 16>>& background() const {
    return background_;
  }

  // Counts one render request; returns the count including it.
  std::uint64_t count_render() { return ++render_count_; }
  std::uint64_t render_count() const { return render_count_; }

  const std::map<std::int32_t, SceneObject>& objects() const {
    return objects_;
  }
  std::size_t object_count() const { return objects_.size(); }
  std::size_t point_count() const { return point_count_; }

 private:
  std::map<std::int32_t, SceneObject> objects_;
  std::size_t point_count_ = 0;  // the sum over objects_, kept for the bound
  std::optional<CameraRecord> camera_;
  std::optional<std::array<std::uint8_t, 16>> background_;
  std::uint64_t render_count_ = 0;
};

#endif  // QVX_SERVER_SCENE_SCENE_H_
