// scene_test.cpp: the scene model's bookkeeping of objects and points.

#include "server/scene/scene.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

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

// A point that says where it came from: object, index.
PointSample numbered(std::int32_t id, std::size_t i) {
  const auto n = static_cast<float>(i);
  return PointSample{n, static_cast<float>(id), -n, n * 0.5f, 1, 2, 3};
}

bool same(const PointSample& a, const PointSample& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

void append_numbered(Scene* scene, std::int32_t id, std::size_t count) {
  SceneObject* object = scene->find_object(id);
  std::vector<PointSample> points;
  for (std::size_t i = 0; i < count; ++i) {
    points.push_back(numbered(id, object->points.size() + i));
  }
  scene->append_points(object, points.data(), points.size());
}

// Everything a scene holds, as plain values: what a snapshot must go on
// showing whatever its scene does afterwards.
struct Contents {
  std::map<ObjectKey, std::pair<ObjectSettings, std::vector<PointSample>>> objects;
  std::map<ObjectKey, std::uint8_t> option_b;
  std::size_t points = 0;
  std::optional<CameraRecord> camera;
};

Contents contents_of(const Scene& scene) {
  Contents out;
  for (const auto& [id, object] : scene.objects()) {
    auto& entry = out.objects[id];
    entry.first = object.settings;
    out.option_b[id] = object.option_b;
    for (const PointSample& p : object.points) entry.second.push_back(p);
    EXPECT_EQ(entry.second.size(), object.points.size()) << "object " << id;
  }
  out.points = scene.point_count();
  out.camera = scene.camera();
  return out;
}

void expect_contents(const Scene& scene, const Contents& expected) {
  const Contents actual = contents_of(scene);
  EXPECT_EQ(actual.points, expected.points);
  EXPECT_EQ(actual.option_b, expected.option_b);
  ASSERT_EQ(actual.objects.size(), expected.objects.size());
  for (const auto& [id, entry] : expected.objects) {
    SCOPED_TRACE("object " + std::to_string(id));
    const auto found = actual.objects.find(id);
    ASSERT_NE(found, actual.objects.end());
    EXPECT_EQ(found->second.first.record_kind, entry.first.record_kind);
    ASSERT_EQ(found->second.second.size(), entry.second.size());
    for (std::size_t i = 0; i < entry.second.size(); ++i) {
      ASSERT_TRUE(same(found->second.second[i], entry.second[i])) << "point " << i;
    }
  }
  ASSERT_EQ(actual.camera.has_value(), expected.camera.has_value());
  if (expected.camera) {
    EXPECT_EQ(actual.camera->near_distance, expected.camera->near_distance);
  }
}

constexpr std::size_t kRun = PointList::kRunPoints;

// Points read back in order by index and by iteration, whatever the
// appends' sizes and wherever they meet the runs' edges; the unfinished
// run's room.
TEST(server_scene, PointsReadBackAcrossTheirRuns) {
  const struct {
    const char* what;
    std::vector<std::size_t> appends;
  } cases[] = {
      {"one point", {1}},
      {"writes of 64 to one run and one point", {64, 64, 64, 1}},
      {"writes of 64 past a short run's room", std::vector<std::size_t>(12, 64)},
      {"writes that end on a run's edge", std::vector<std::size_t>(kRun / 64, 64)},
      {"one past a run", std::vector<std::size_t>(kRun / 64 + 1, 64)},
      {"one append over two runs and a bit", {2 * kRun + 1}},
      {"a run less one, then two", {kRun - 1, 2}},
      {"odd sizes over three runs", {1000, 3000, 97, 4095, 4097, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scene scene;
    scene.put_object(settings(1));
    std::size_t total = 0;
    for (std::size_t n : c.appends) {
      append_numbered(&scene, 1, n);
      total += n;
    }
    const PointList& points = std::as_const(scene).find_object(1)->points;
    ASSERT_EQ(points.size(), total);
    EXPECT_EQ(scene.point_count(), total);
    EXPECT_EQ(points.full_runs().size(), total / kRun);
    // A short unfinished run has room for its points alone; a longer one
    // for at most twice them, never past a run.
    const std::size_t tail = total % kRun;
    if (tail <= PointList::kExactRunPoints) {
      EXPECT_EQ(points.tail_room(), tail);
    } else {
      EXPECT_LE(points.tail_room(), std::min(2 * tail, kRun));
    }
    std::size_t i = 0;
    for (const PointSample& p : points) {
      ASSERT_TRUE(same(p, numbered(1, i))) << "iterated point " << i;
      ++i;
    }
    EXPECT_EQ(i, total);
    for (i = 0; i < total; ++i) {
      ASSERT_TRUE(same(points[i], numbered(1, i))) << "indexed point " << i;
    }
  }
}

WriteCommand write_of(std::int32_t id, std::uint32_t count, std::size_t first) {
  WriteCommand write;
  write.id = id;
  write.polyline_count = count;
  write.option_a = 2;
  for (std::uint32_t i = 0; i < count; ++i) write.slots[i] = numbered(id, first + i);
  return write;
}

// A snapshot, and a plain copy, show the scene as it was when taken,
// whatever the scene does afterwards; the scene itself shows every change.
TEST(server_scene, SnapshotsAndCopiesStayAsTheyWereWhileTheSceneChanges) {
  const struct {
    const char* what;
    std::function<void(Scene*)> change;
  } changes[] = {
      {"nothing", [](Scene*) {}},
      {"points appended to a part-filled run",
       [](Scene* s) { s->apply(write_of(1, 64, 100)); }},
      {"points appended over a run's edge",
       [](Scene* s) { append_numbered(s, 2, 70); }},
      {"points appended to the object of full runs",
       [](Scene* s) { append_numbered(s, 3, 5); }},
      {"options of a write", [](Scene* s) { s->find_object(1)->option_b = 9; }},
      {"an object replaced", [](Scene* s) { s->apply(NewCommand{settings(2, kKindPointObject)}); }},
      {"an object deleted", [](Scene* s) { s->apply(DeleteCommand{3}); }},
      {"everything cleared", [](Scene* s) { s->apply(ClearAllCommand{}); }},
      {"an object added", [](Scene* s) { s->apply(NewCommand{settings(4)}); }},
      {"the camera set",
       [](Scene* s) {
         CameraRecord camera{};
         camera.near_distance = 7;
         s->apply(SetCameraCommand{camera});
       }},
  };
  const auto start = [](Scene* scene) {
    scene->put_object(settings(1));
    append_numbered(scene, 1, 100);
    scene->put_object(settings(2));
    append_numbered(scene, 2, kRun - 10);
    scene->put_object(settings(3));
    append_numbered(scene, 3, 2 * kRun);
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    Scene copied;
    start(&copied);
    const Contents before = contents_of(copied);
    const Scene copy(copied);
    c.change(&copied);
    expect_contents(copy, before);

    Scene scene;
    start(&scene);
    const std::shared_ptr<const Scene> snapshot = scene.snapshot();
    c.change(&scene);
    const Contents after = contents_of(scene);
    expect_contents(*snapshot, before);
    // A second change after a second snapshot: the first one still holds.
    const std::shared_ptr<const Scene> second = scene.snapshot();
    if (scene.find_object(1) != nullptr) append_numbered(&scene, 1, 3);
    expect_contents(*snapshot, before);
    expect_contents(*second, after);
  }
}

// What a snapshot shares: the objects the scene has not changed since,
// whole, and the full runs of the ones it changed.
TEST(server_scene, SnapshotsShareWhatDidNotChange) {
  Scene scene;
  scene.put_object(settings(1));
  append_numbered(&scene, 1, 10);
  scene.put_object(settings(2));
  append_numbered(&scene, 2, kRun + 10);
  const std::shared_ptr<const Scene> snapshot = scene.snapshot();
  const Scene& live = scene;
  EXPECT_EQ(snapshot->find_object(1), live.find_object(1));
  EXPECT_EQ(snapshot->find_object(2), live.find_object(2));

  append_numbered(&scene, 2, 1);
  const SceneObject* before = snapshot->find_object(2);
  const SceneObject* now = live.find_object(2);
  EXPECT_NE(before, now);
  ASSERT_EQ(now->points.full_runs().size(), 1u);
  EXPECT_EQ(before->points.full_runs()[0].get(), now->points.full_runs()[0].get());
  EXPECT_NE(&before->points[kRun], &now->points[kRun]);
  EXPECT_EQ(snapshot->find_object(1), live.find_object(1));

  // A refused write copies nothing either.
  const std::shared_ptr<const Scene> second = scene.snapshot();
  WriteCommand too_many = write_of(1, 1, 10);
  too_many.polyline_count = kPointsPerRecord + 1;
  EXPECT_EQ(scene.apply(too_many).skip, SkipReason::kTooManyPoints);
  EXPECT_EQ(second->find_object(1), live.find_object(1));
}

// Snapshots taken while the objects did not change (a camera set between
// them changes none) share their map; a copy of the scene, and a snapshot
// after an object changed, do not.
TEST(server_scene, SnapshotsShareTheMapUntilAnObjectChanges) {
  Scene scene;
  scene.put_object(settings(1));
  append_numbered(&scene, 1, 10);
  const std::shared_ptr<const Scene> first = scene.snapshot();
  scene.set_camera(CameraRecord{});
  const std::shared_ptr<const Scene> second = scene.snapshot();
  EXPECT_TRUE(first->shares_objects_with(*second));
  EXPECT_FALSE(first->shares_objects_with(Scene(*first)));
  append_numbered(&scene, 1, 1);
  const std::shared_ptr<const Scene> third = scene.snapshot();
  EXPECT_FALSE(second->shares_objects_with(*third));
  EXPECT_FALSE(Scene().shares_objects_with(Scene()));
}

// The content stamp changes with what the drawing is made of and with
// nothing else; a snapshot carries the stamp of its moment.
TEST(server_scene, TheContentStampFollowsObjectsAndBackgroundOnly) {
  const struct {
    const char* what;
    bool changes;
    std::function<void(Scene*)> act;
  } cases[] = {
      {"points appended", true, [](Scene* s) { s->apply(write_of(1, 3, 100)); }},
      {"an object made", true, [](Scene* s) { s->apply(NewCommand{settings(9)}); }},
      {"an object replaced", true, [](Scene* s) { s->apply(NewCommand{settings(1)}); }},
      {"an object deleted", true, [](Scene* s) { s->apply(DeleteCommand{1}); }},
      {"everything cleared", true, [](Scene* s) { s->apply(ClearAllCommand{}); }},
      {"the background set", true,
       [](Scene* s) { s->apply(SetBackgroundCommand{8, {}}); }},
      {"the camera set", false, [](Scene* s) { s->apply(SetCameraCommand{}); }},
      {"a render", false, [](Scene* s) { s->apply(RenderCommand{}); }},
      {"a snapshot", false, [](Scene* s) { s->snapshot(); }},
      {"a refused write", false,
       [](Scene* s) {
         WriteCommand write = write_of(1, 1, 0);
         write.polyline_count = kPointsPerRecord + 1;
         s->apply(write);
       }},
      {"a delete of nothing", false, [](Scene* s) { s->apply(DeleteCommand{42}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scene scene;
    scene.apply(NewCommand{settings(1)});
    scene.apply(write_of(1, 10, 0));
    const std::uint64_t before = scene.content_stamp();
    const std::shared_ptr<const Scene> snapshot = scene.snapshot();
    c.act(&scene);
    EXPECT_EQ(scene.content_stamp() != before, c.changes);
    EXPECT_EQ(snapshot->content_stamp(), before);
  }
  // Two scenes never share a stamp once either has changed.
  Scene a;
  Scene b;
  a.apply(NewCommand{settings(1)});
  b.apply(NewCommand{settings(1)});
  EXPECT_NE(a.content_stamp(), b.content_stamp());
}

}  // namespace
