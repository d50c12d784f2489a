// face_picking_test.cpp: a mesh's triangle under the pointer and its
// nearest vertex, through pick_point: flat on and through a sphere (the
// near side's face), the hidden mesh, a point in front of the face and one
// behind it, and the words of the log line.

#include <cmath>
#include <numbers>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "server/scene/scene.h"
#include "server/test_scenes.h"
#include "server/window/picking.h"

namespace {

using test_scenes::at;

constexpr int kWidth = 640;
constexpr int kHeight = 480;

// A square of 2 x 2 cells in z = 0 from -4 to 4 (vertex (i, j) is j * 3 + i),
// seen flat on from +z: cell (i, j)'s two faces are 2 (j * 2 + i) and the
// next, split along the diagonal from (i, j) to (i + 1, j + 1).
void add_square(Scene* scene, std::int32_t id) {
  RecordHeader h{};
  h.object_id = id;
  h.record_kind = kKindMesh;
  scene->put_object(h);
  std::vector<PointSample> v;
  for (int j = 0; j <= 2; ++j) {
    for (int i = 0; i <= 2; ++i) v.push_back(at(-4.0 + 4.0 * i, -4.0 + 4.0 * j, 0.0, float(i + j)));
  }
  scene->append_points(scene->find_object(id), v.data(), v.size());
  std::vector<MeshFace> f;
  for (std::uint32_t j = 0; j < 2; ++j) {
    for (std::uint32_t i = 0; i < 2; ++i) {
      const std::uint32_t a = j * 3 + i;
      f.push_back({a, a + 1, a + 4});
      f.push_back({a, a + 4, a + 3});
    }
  }
  scene->append_faces(scene->find_object(id), f.data(), f.size());
}

View front() {
  return view_of_camera(test_scenes::camera({0, 0, 40}, {0, 0, 0}, 10, 100)).view;
}

glm::dvec2 pixel_of(double x, double y, double z = 0.0) {
  return *project_to_pixel(front(), {x, y, z}, kWidth, kHeight);
}

TEST(server_face_picking, TheFaceUnderThePointerAndItsNearestVertex) {
  Scene scene;
  add_square(&scene, 1);
  struct Row {
    const char* what;
    double x, y;
    std::size_t face;
    std::uint32_t nearest;
  };
  const Row rows[] = {
      {"cell (0, 0), below its diagonal, near (0, 0)", -3.0, -3.5, 0, 0},
      {"cell (0, 0), above its diagonal", -3.5, -1.0, 1, 3},
      {"cell (1, 1), near its far corner", 3.5, 3.0, 6, 8},
      {"cell (1, 0), above its diagonal, near (0, 0)", 1.0, -1.5, 3, 4},
      {"cell (1, 0), below its diagonal, near (4, -4)", 3.0, -3.5, 2, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::optional<PointPick> pick =
        pick_point(scene, {}, front(), kWidth, kHeight, pixel_of(row.x, row.y));
    ASSERT_TRUE(pick.has_value());
    ASSERT_TRUE(pick->face.has_value());
    EXPECT_EQ(*pick->face, row.face);
    EXPECT_EQ(pick->index, row.nearest);
  }
  // Off the mesh, and hidden: nothing.
  EXPECT_FALSE(pick_point(scene, {}, front(), kWidth, kHeight, pixel_of(6, 0)).has_value());
  EXPECT_FALSE(pick_point(scene, {1}, front(), kWidth, kHeight, pixel_of(-3, -3)).has_value());
}

TEST(server_face_picking, TheNearSideWinsAndPointsInFrontOfTheFaceToo) {
  // Two squares, one behind the other: the front one (id 2) is picked
  // wherever both lie under the pointer, whatever their ids.
  Scene scene;
  add_square(&scene, 2);
  add_square(&scene, 1);
  {
    SceneObject* back = scene.find_object(1);
    std::vector<PointSample> moved(back->points.begin(), back->points.end());
    for (PointSample& p : moved) p.z = -5.0f;
    RecordHeader h{};
    h.object_id = 1;
    h.record_kind = kKindMesh;
    scene.put_object(h);
    scene.append_points(scene.find_object(1), moved.data(), moved.size());
    const std::vector<MeshFace> f = {{0, 1, 4}};
    scene.append_faces(scene.find_object(1), f.data(), f.size());
  }
  const glm::dvec2 pointer = pixel_of(-3.0, -3.5);
  std::optional<PointPick> pick = pick_point(scene, {}, front(), kWidth, kHeight, pointer);
  ASSERT_TRUE(pick && pick->face);
  EXPECT_EQ(pick->id, 2);
  // A marker in front of the face at the pointer wins; one behind it does
  // not (the face hides it).
  test_scenes::add_points(&scene, 9, {at(-3.0, -3.5, 2.0)}, {100, 0, 0});
  pick = pick_point(scene, {}, front(), kWidth, kHeight, pixel_of(-3.0, -3.5, 2.0));
  ASSERT_TRUE(pick.has_value());
  EXPECT_EQ(pick->id, 9);
  EXPECT_FALSE(pick->face.has_value());
  test_scenes::add_points(&scene, 9, {at(-3.0, -3.5, -2.0)}, {100, 0, 0});
  pick = pick_point(scene, {}, front(), kWidth, kHeight, pixel_of(-3.0, -3.5, -2.0));
  ASSERT_TRUE(pick && pick->face);
  EXPECT_EQ(pick->id, 2);
}

TEST(server_face_picking, ASpheresNearSideIsPicked) {
  // One mesh whose near and far sides both lie under the pointer.
  Scene scene;
  RecordHeader h{};
  h.object_id = 1;
  h.record_kind = kKindMesh;
  scene.put_object(h);
  constexpr int kRings = 16;
  constexpr int kSectors = 32;
  std::vector<PointSample> v;
  for (int r = 0; r <= kRings; ++r) {
    const double theta = std::numbers::pi * r / kRings;
    for (int k = 0; k <= kSectors; ++k) {
      const double phi = 2.0 * std::numbers::pi * k / kSectors;
      v.push_back(at(5.0 * std::sin(theta) * std::cos(phi), 5.0 * std::cos(theta),
                     5.0 * std::sin(theta) * std::sin(phi)));
    }
  }
  std::vector<MeshFace> f;
  for (std::uint32_t r = 0; r < kRings; ++r) {
    for (std::uint32_t k = 0; k < kSectors; ++k) {
      const std::uint32_t a = r * (kSectors + 1) + k;
      const std::uint32_t b = a + kSectors + 1;
      f.push_back({a, b, b + 1});
      f.push_back({a, b + 1, a + 1});
    }
  }
  scene.append_points(scene.find_object(1), v.data(), v.size());
  scene.append_faces(scene.find_object(1), f.data(), f.size());
  for (const glm::dvec2 at_pixel : {pixel_of(0.3, 0.2, 5.0), pixel_of(-2.0, 1.5, 4.3)}) {
    const std::optional<PointPick> pick = pick_point(scene, {}, front(), kWidth, kHeight, at_pixel);
    ASSERT_TRUE(pick && pick->face);
    EXPECT_GT(pick->point.z, 3.0f) << "a vertex of the far side";
  }
}

TEST(server_face_picking, TheWordsNameTheFaceItsVerticesAndTheNearestOne) {
  Scene scene;
  add_square(&scene, 1);
  const std::optional<PointPick> pick =
      pick_point(scene, {}, front(), kWidth, kHeight, pixel_of(3.5, 3.0));
  ASSERT_TRUE(pick.has_value());
  EXPECT_EQ(pick_text(*pick),
            "object 1, face 6 (vertices 4, 5, 8), nearest vertex 8 at (4, 4, 0), values 4, 0, 0, 0");
}

}  // namespace
